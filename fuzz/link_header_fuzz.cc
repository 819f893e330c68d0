// nextLink on any header value. A target is taken verbatim from between the
// angle brackets, so whatever it returns stands in the input as "<target>"
// and holds no '>' (it may be empty: "<>; rel=next" names the page itself).
#include "net/link_header.h"
#include "invariant.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using ze::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const auto next = ze::net::nextLink(header);
  if (!next) return 0;
  require(next->find('>') == std::string::npos, "target \"{}\" holds a '>'", *next);
  require(header.find("<" + *next + ">") != std::string_view::npos, "target \"{}\" is not in the header", *next);
  return 0;
}

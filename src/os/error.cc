#include "os/error.h"

#include <cctype>
#include <cstring>

namespace ze {

std::string errnoText(int code) {
  std::string text = strerrordesc_np(code) ? strerrordesc_np(code) : fmt::format("errno {}", code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::fromErrno(int code, std::string_view operation, std::string_view path) {
  return Error(fmt::format("{} {}: {}", operation, path, errnoText(code)));
}

Error Error::fromErrno(int code) { return Error(errnoText(code)); }

}  // namespace ze

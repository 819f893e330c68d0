#include "builder/redacted_url.h"

namespace ze::builder {

namespace {

constexpr std::string_view schemeEnd = "://";
constexpr std::string_view mask = "***";

// Where the authority that starts at `from` ends: at the path, query or
// fragment, or at what cannot be part of a URL in a console line (a blank,
// a quote).
std::size_t authorityEnd(std::string_view text, std::size_t from) {
  const std::size_t end = text.find_first_of("/?#\"' \t\r\n", from);
  return end == std::string_view::npos ? text.size() : end;
}

}  // namespace

std::string redactPasswords(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t scheme = text.find(schemeEnd); scheme != std::string_view::npos;
       scheme = text.find(schemeEnd, done)) {
    const std::size_t start = scheme + schemeEnd.size();
    const std::size_t end = authorityEnd(text, start);
    // The user information ends at the authority's last "@"; its password
    // starts after its first ":".
    const std::size_t at = text.substr(start, end - start).rfind('@');
    const std::size_t colon = at == std::string_view::npos ? at : text.substr(start, at).find(':');
    if (colon != std::string_view::npos) {
      out.append(text.substr(done, start + colon + 1 - done));
      out.append(mask);
      done = start + at;
    }
    out.append(text.substr(done, end - done));
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace ze::builder

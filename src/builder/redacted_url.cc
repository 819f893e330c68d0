#include "builder/redacted_url.h"

namespace ze::builder {

namespace {

constexpr std::string_view schemeEnd = "://";
constexpr std::string_view mask = "***";
constexpr std::string_view schemeCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

// Where the authority that starts at `from` ends: at the path, query or
// fragment, or at what cannot be part of a URL in a console line (a blank,
// a quote).
std::size_t authorityEnd(std::string_view text, std::size_t from) {
  const std::size_t end = text.find_first_of("/?#\"' \t\r\n", from);
  return end == std::string_view::npos ? text.size() : end;
}

}  // namespace

std::string redactCredentials(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t scheme = text.find(schemeEnd); scheme != std::string_view::npos;
       scheme = text.find(schemeEnd, done)) {
    const std::size_t start = scheme + schemeEnd.size();
    const std::size_t end = authorityEnd(text, start);
    // The user information ends at the authority's last "@": a password
    // may hold one.
    if (const std::size_t at = text.substr(start, end - start).rfind('@'); at != std::string_view::npos) {
      out.append(text.substr(done, start - done));
      out.append(mask);
      done = start + at;
    }
    out.append(text.substr(done, end - done));
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

std::string redactedServer(std::string_view server) {
  // Only a scheme's name may stand before "://"; any other text there
  // (as in "bob:p://w@host") is masked with the rest.
  const std::size_t scheme = server.find(schemeEnd);
  const bool hasScheme = scheme != std::string_view::npos && scheme > 0 &&
                         server.substr(0, scheme).find_first_not_of(schemeCharacters) == std::string_view::npos;
  const std::size_t start = hasScheme ? scheme + schemeEnd.size() : 0;
  const std::size_t at = server.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(server);
  std::string shown(server.substr(0, start));
  shown.append(mask);
  shown.append(server.substr(at));
  return shown;
}

}  // namespace ze::builder

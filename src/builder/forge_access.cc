/*
 * Decides which host the access token belongs to and prepares the token for use. The server
 * setting is reduced to a host with an optional port and credentials, and addresses are compared
 * with that host after both sides are brought to one form. The token is read from a file through a
 * single descriptor, trimmed and checked, and can then be turned into environment entries that
 * configure git.
 */
#include "builder/forge_access.h"

#include "builder/redacted_url.h"
#include "os/text/ascii_case.h"
#include "os/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace ze::builder {

namespace {

constexpr std::string_view httpsScheme = "https://";
// A token is a line of text; anything longer is not a token file.
constexpr size_t maxTokenFileSize = 64 << 10;

// "host:443" and "host" are one origin; host names ignore case.
std::string canonicalAuthority(std::string_view authority) {
  // "Forge:443" becomes "forge", while "forge:3443" keeps its port because the colon is part of
  // the suffix tested.
  std::string text = os::asciiLower(authority);
  if (text.ends_with(":443")) text.resize(text.size() - 4);
  return text;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Result<std::string> serverHost(std::string_view server) {
  std::string_view host = server;
  if (size_t scheme = host.find("://"); scheme != std::string_view::npos) {
    if (!os::equalIgnoringAsciiCase(host.substr(0, scheme + 3), httpsScheme))
      return fail(fmt::format("server \"{}\": only https:// is supported", redactedServer(server)));
    host.remove_prefix(scheme + 3);
  }
  while (host.ends_with('/')) host.remove_suffix(1);
  // "user:password@" before the host: credentials for the listing, kept.
  std::string_view credentials;
  // The last '@' is taken. If the part before it is not accepted as credentials, nothing is cut
  // off and the '@' left in `host` makes the check below refuse the setting, as with
  // "alice@forge", which has no colon.
  if (size_t at = host.rfind('@'); at != std::string_view::npos) {
    std::string_view userInfo = host.substr(0, at);
    if (userInfo.find(':') != std::string_view::npos && userInfo.find_first_of("/?#@ ") == std::string_view::npos) {
      credentials = host.substr(0, at + 1);
      host.remove_prefix(at + 1);
    }
  }
  if (host.empty() || host.find_first_of("/?#@ ") != std::string_view::npos)
    return fail(fmt::format("server \"{}\" is not a host name (with an optional :port)", redactedServer(server)));
  return std::string(credentials) + std::string(host);
}

std::string_view withoutCredentials(std::string_view authority) {
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

bool onForgeOrigin(std::string_view url, std::string_view host) {
  if (url.size() < httpsScheme.size() || !os::equalIgnoringAsciiCase(url.substr(0, httpsScheme.size()), httpsScheme))
    return false;
  std::string_view authority = url.substr(httpsScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Credentials in the address belong to the address; the host decides.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return canonicalAuthority(authority) == canonicalAuthority(withoutCredentials(host));
}

std::vector<std::string> gitTokenEnvironment(std::string_view host, const std::string& token) {
  unsigned count = 0;
  // Git numbers these entries from 0, so the count already given is the first free index: with 2
  // given, the new entry gets index 2 and the count becomes 3. Text that is no number leaves the
  // count at 0.
  if (const char* given = std::getenv("GIT_CONFIG_COUNT")) {
    std::string_view text(given);
    std::from_chars(text.data(), text.data() + text.size(), count);
  }
  return {fmt::format("GIT_CONFIG_COUNT={}", count + 1),
          fmt::format("GIT_CONFIG_KEY_{}=http.https://{}/.extraHeader", count, host),
          fmt::format("GIT_CONFIG_VALUE_{}=Authorization: token {}", count, token)};
}

Status checkToken(const std::string& token) {
  if (token.empty()) return fail("the token is empty");
  bool control = std::any_of(token.begin(), token.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without the cast.
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (control) return fail("the token holds control characters");
  return {};
}

Result<std::string> readTokenFile(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once instead of hanging, so that
  // the file type check below can refuse it.
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(Error::fromErrno(errno, "open token_file", path));
  struct stat st {};
  // Asking the descriptor and not the path ties the checks to the very file that is read
  // afterwards.
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno(errno, "stat token_file", path));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("token_file {} is not a regular file", path));
  // Any bit for group or others is refused: mode 0640 leaves 040 here, 0600 leaves 0.
  if ((st.st_mode & 077) != 0)
    return fail(fmt::format("token_file {} may be read or changed by others (mode {:04o}): run chmod 600 {}", path,
                            st.st_mode & 07777, path));
  if (static_cast<size_t>(st.st_size) > maxTokenFileSize)
    return fail(fmt::format("token_file {} is larger than {} bytes", path, maxTokenFileSize));
  // One byte more than allowed, so that a file which has grown since fstat shows up as too large
  // instead of being cut short.
  std::string text(maxTokenFileSize + 1, '\0');
  size_t used = 0;
  while (used < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno(errno, "read token_file", path));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > maxTokenFileSize)
    return fail(fmt::format("token_file {} is larger than {} bytes", path, maxTokenFileSize));
  text.resize(used);
  while (!text.empty() && isBlank(text.back())) text.pop_back();
  size_t start = 0;
  while (start < text.size() && isBlank(text[start])) ++start;
  // Trimming comes before checkToken, which would refuse the usual newline at the end as a control
  // character.
  text.erase(0, start);
  if (Status usable = checkToken(text); !usable)
    return fail(fmt::format("token_file {}: {}", path, usable.error().message()));
  return text;
}

}  // namespace ze::builder

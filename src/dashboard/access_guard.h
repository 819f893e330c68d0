// Who may use the dashboard: a page that can stop processes must not be
// reachable from other web sites. A request passes when its Host header
// names this server by a loopback name (no DNS rebinding), it carries the
// token (the query on first load, then the cookie, or the X-ZE-Token
// header), and, when it changes anything (POST), its Origin is the page's
// own (no cross-site forms or fetches riding on the cookie).
#pragma once

#include "os/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ze::dashboard {

inline constexpr std::string_view tokenCookieName = "ze_token";
inline constexpr std::string_view tokenHeaderName = "X-ZE-Token";

// 32 random bytes from getrandom, in hex.
Result<std::string> newToken();

// What one request shows of itself.
struct RequestCredentials {
  std::string Method;
  std::string Host;                         // the Host header
  std::optional<std::string> Origin;        // the Origin header
  std::optional<std::string> QueryToken;    // ?token=
  std::optional<std::string> CookieHeader;  // the Cookie header, whole
  std::optional<std::string> HeaderToken;   // X-ZE-Token
};

enum class Verdict { allowed, foreignHost, noToken, foreignOrigin };

class AccessGuard {
 public:
  // `listenHost` is the address the server was told to bind: its own
  // name is accepted beside the loopback ones when it is not a wildcard.
  AccessGuard(std::string token, std::string_view listenHost, int port);

  Verdict check(const RequestCredentials& request) const;
  const std::string& token() const { return token_; }

 private:
  bool hostAllowed(std::string_view host) const;
  bool tokenMatches(std::string_view given) const;

  std::string token_;
  std::vector<std::string> hosts_;  // "127.0.0.1:45999", ...
};

// The value of cookie `name` in a Cookie header.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name);

// Whether `host` (an address or a name) is a loopback one.
bool isLoopbackHost(std::string_view host);

}  // namespace ze::dashboard

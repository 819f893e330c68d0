/*
 * Decides whether a dashboard request may pass. The constructor builds the list of accepted Host
 * values once; check then tests host, token and origin in that order and returns the first
 * failure. newToken makes a random token, and cookieValue picks one cookie out of a Cookie header.
 * Nothing in an AccessGuard changes after construction, so check can run on several threads at
 * once.
 */
#include "dashboard/access_guard.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace ze::dashboard {

namespace {

constexpr size_t tokenBytes = 32;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// "[::1]" for an IPv6 address, as a Host header writes it.
std::string bracketed(std::string_view host) {
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
}

}  // namespace

Result<std::string> newToken() {
  std::array<unsigned char, tokenBytes> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    // A call may return fewer bytes than asked or be interrupted, so `filled` tracks the progress
    // and the loop asks for the rest.
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot get random bytes for the token: {}", errnoText(errno)));
    filled += static_cast<size_t>(n);
  }
  std::string token;
  // Two digits for each byte, 7 becoming "07", keep the token at 64 characters, none of which need
  // escaping in a URL or cookie.
  for (unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

AccessGuard::AccessGuard(std::string token, std::string_view listenHost, int port) : token_(std::move(token)) {
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) hosts_.push_back(fmt::format("{}:{}", name, port));
  if (listenHost != "0.0.0.0" && listenHost != "::" && !listenHost.empty())
    hosts_.push_back(fmt::format("{}:{}", bracketed(listenHost), port));
}

bool AccessGuard::hostAllowed(std::string_view host) const {
  // The match is exact and includes the port: "localhost" without one is refused.
  return std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end();
}

// Compares every byte whatever the first difference, so the time taken
// tells nothing of how much of a guess was right.
bool AccessGuard::tokenMatches(std::string_view given) const {
  // An early return here tells only the length, which newToken makes the same for every token.
  if (given.size() != token_.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < given.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ token_[i]);
  return difference == 0;
}

Verdict AccessGuard::check(const RequestCredentials& request) const {
  if (!hostAllowed(request.Host)) return Verdict::foreignHost;
  std::optional<std::string> cookie =
      request.CookieHeader ? cookieValue(*request.CookieHeader, tokenCookieName) : std::nullopt;
  // One right token is enough; a stale cookie beside a right header does no harm.
  bool byHeader = request.HeaderToken && tokenMatches(*request.HeaderToken);
  bool byCookie = cookie && tokenMatches(*cookie);
  bool byQuery = request.QueryToken && tokenMatches(*request.QueryToken);
  if (!byHeader && !byCookie && !byQuery) return Verdict::noToken;
  // GET and HEAD skip the origin test, so their handlers must not change anything.
  if (request.Method != "GET" && request.Method != "HEAD") {
    // A browser sends Origin with every POST; only a client that sends the
    // token itself (a script, not a page riding on the cookie) may leave it out.
    if (!request.Origin) return byHeader ? Verdict::allowed : Verdict::foreignOrigin;
    // Host has passed hostAllowed by now, so an Origin equal to it is one of this server's own
    // names.
    if (*request.Origin != "http://" + request.Host) return Verdict::foreignOrigin;
  }
  return Verdict::allowed;
}

std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t end = header.find(';');
    std::string_view pair = trimmed(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    size_t equals = pair.find('=');
    // The first cookie of that name wins, and only the first '=' splits, so a value may itself
    // hold '='.
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) return std::string(pair.substr(equals + 1));
  }
  return std::nullopt;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace ze::dashboard

/*
 * Checks how AccessGuard turns a request's Host, Origin and token into a verdict, along with the
 * helpers next to it: newToken, cookieValue and isLoopbackHost. A guard is built from a token, a
 * bind address and a port, and check() gets the parts of a request as plain data, so no server or
 * socket is needed. The main test is a table whose requests come from two small builders and
 * differ in host, origin or where the token travels. The tests share nothing but the constant
 * token.
 */
#include "dashboard/access_guard.h"

#include <gtest/gtest.h>

#include <set>

namespace ze::dashboard {
namespace {

// Has the shape newToken is tested for below: 64 lower-case hex digits.
const std::string token(64, 'f');

// The token is right and sits in the header, so when the host varies, a refusal can come only from
// the host.
RequestCredentials withHeaderToken(std::string host) {
  return {.Method = "GET",
          .Host = std::move(host),
          .Origin = std::nullopt,
          .QueryToken = std::nullopt,
          .CookieHeader = std::nullopt,
          .HeaderToken = token};
}

TEST(AccessGuard, TellsWhichRequestsPassAndWhy) {
  AccessGuard guard(token, "127.0.0.1", 45999);
  struct Case {
    const char* Name;
    RequestCredentials Request;
    Verdict Expected;
  };
  // The flag moves the token between cookie and header. Browsers attach cookies on their own, even
  // to requests another site starts, so a cookie POST needs a matching Origin to pass, while a
  // header token passes without one. The cookie stands second, behind a=b, so it has to be found
  // by name.
  auto post = [](std::optional<std::string> origin, bool cookie) {
    return RequestCredentials{.Method = "POST",
                              .Host = "localhost:45999",
                              .Origin = std::move(origin),
                              .QueryToken = std::nullopt,
                              .CookieHeader = cookie ? std::optional("a=b; ze_token=" + token) : std::nullopt,
                              .HeaderToken = cookie ? std::nullopt : std::optional(token)};
  };
  RequestCredentials shortToken = withHeaderToken("127.0.0.1:45999");
  // Leaves 63 of the 64 characters, all matching, so a comparison that stopped at the shorter
  // length would accept it.
  shortToken.HeaderToken = token.substr(1);
  RequestCredentials query = withHeaderToken("[::1]:45999");
  query.HeaderToken.reset();
  query.QueryToken = token;
  const Case cases[] = {
      {"loopback by address", withHeaderToken("127.0.0.1:45999"), Verdict::allowed},
      {"localhost", withHeaderToken("localhost:45999"), Verdict::allowed},
      {"IPv6 loopback", withHeaderToken("[::1]:45999"), Verdict::allowed},
      {"the query token", query, Verdict::allowed},
      {"a rebound name", withHeaderToken("evil.example:45999"), Verdict::foreignHost},
      {"no port", withHeaderToken("127.0.0.1"), Verdict::foreignHost},
      {"another port", withHeaderToken("127.0.0.1:80"), Verdict::foreignHost},
      {"a name that ends like ours", withHeaderToken("x.localhost:45999"), Verdict::foreignHost},
      {"no Host", withHeaderToken(""), Verdict::foreignHost},
      {"a token one byte short", shortToken, Verdict::noToken},
      {"a POST from the page", post("http://localhost:45999", true), Verdict::allowed},
      {"a POST from another site", post("http://evil.example", true), Verdict::foreignOrigin},
      {"a POST from another port", post("http://localhost:1", true), Verdict::foreignOrigin},
      {"a POST with the cookie and no Origin", post(std::nullopt, true), Verdict::foreignOrigin},
      {"a POST with the header and no Origin", post(std::nullopt, false), Verdict::allowed},
      {"a POST with the header from another site", post("null", false), Verdict::foreignOrigin},
  };
  for (const Case& c : cases) EXPECT_EQ(guard.check(c.Request), c.Expected) << c.Name;
}

TEST(AccessGuard, AcceptsTheAddressItWasToldToBindButNoWildcard) {
  EXPECT_EQ(AccessGuard(token, "192.168.1.5", 8000).check(withHeaderToken("192.168.1.5:8000")), Verdict::allowed);
  // The bind address and the Host agree here, yet a wildcard names no single machine and is
  // refused.
  EXPECT_EQ(AccessGuard(token, "0.0.0.0", 8000).check(withHeaderToken("0.0.0.0:8000")), Verdict::foreignHost);
  // The guard takes the bare IPv6 address; a Host header puts it in brackets to keep its colons
  // apart from the port's.
  EXPECT_EQ(AccessGuard(token, "fd00::1", 8000).check(withHeaderToken("[fd00::1]:8000")), Verdict::allowed);
}

TEST(AccessGuard, TokensAreLongHexAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto made = newToken();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 64u);
    EXPECT_EQ(made->find_first_not_of("0123456789abcdef"), std::string::npos) << *made;
    seen.insert(*made);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(AccessGuard, ReadsOneCookieOutOfTheHeader) {
  EXPECT_EQ(cookieValue("ze_token=abc", "ze_token"), "abc");
  EXPECT_EQ(cookieValue("a=1;  ze_token=abc ; b=2", "ze_token"), "abc");
  // The name must match from its first character, not as the tail of a longer one. Below, a name
  // without "=" counts as absent, not as an empty value.
  EXPECT_EQ(cookieValue("xze_token=abc", "ze_token"), std::nullopt);
  EXPECT_EQ(cookieValue("ze_token", "ze_token"), std::nullopt);
  EXPECT_EQ(cookieValue("", "ze_token"), std::nullopt);
}

TEST(AccessGuard, KnowsLoopbackAddresses) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(isLoopbackHost(host)) << host;
  for (const char* host : {"0.0.0.0", "::", "192.168.1.5", "example.com", "128.0.0.1"})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

}  // namespace
}  // namespace ze::dashboard

/*
 * Turns the forge settings into a checked connection: transfer limits, host and token.
 * connectForge takes them in that order and stops at the first failure, so a token file is not
 * opened until the other settings have passed.
 */
#include "builder/forge_setup.h"

#include "builder/forge_access.h"

#include <fmt/format.h>

#include <charconv>

namespace ze::builder {

namespace {

Result<ListingOptions> listingOptions(const ForgeAccount& forge) {
  ListingOptions options;
  // An unset limit leaves the default that ListingOptions brings along.
  if (forge.LowSpeedTime.empty()) return options;
  constexpr long longest = 24L * 60 * 60;
  long seconds = 0;
  const char* end = forge.LowSpeedTime.data() + forge.LowSpeedTime.size();
  auto [stop, ec] = std::from_chars(forge.LowSpeedTime.data(), end, seconds);
  // The `stop` test refuses trailing text: "30s" parses as 30 but stops before the 's'. The upper
  // bound is one day, 86400 seconds.
  if (ec != std::errc() || stop != end || seconds < 1 || seconds > longest)
    return fail(fmt::format("low_speed_time must be a whole number of seconds from 1 to {}, not \"{}\"", longest,
                            forge.LowSpeedTime));
  options.LowSpeedTime = std::chrono::seconds(seconds);
  return options;
}

// The token from the settings, or read from its file; empty for none.
Result<std::string> accessToken(const ForgeAccount& forge) {
  // A token given directly wins; the token file is then not looked at.
  if (!forge.Token.empty()) {
    if (Status usable = checkToken(forge.Token); !usable) return fail(Error::wrap(usable.error(), "token: {}"));
    return forge.Token;
  }
  if (forge.TokenFile.empty()) return std::string();
  return readTokenFile(forge.TokenFile);
}

}  // namespace

std::string ForgeConnection::listingURL(const std::string& username) const {
  // The user name goes into the path as it stands, without escaping.
  return fmt::format("https://{}/api/v1/users/{}/repos", Host, username);
}

Result<ForgeConnection> connectForge(const ForgeAccount& forge) {
  ForgeConnection connection;
  ZE_TRY_ASSIGN(connection.Listing, listingOptions(forge));
  ZE_TRY_ASSIGN(connection.Host, serverHost(forge.Server));
  ZE_TRY_ASSIGN(connection.Token, accessToken(forge));
  // The listing gets its own copy, so both fields have to be kept the same if the token is ever
  // changed.
  connection.Listing.Token = connection.Token;
  return connection;
}

}  // namespace ze::builder

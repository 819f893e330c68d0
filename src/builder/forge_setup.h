// Everything the listing needs from the settings, checked before any work:
// the forge's host, the transfer limits and the access token.
#pragma once

#include "builder/localbuild.h"
#include "builder/repository_client.h"
#include "os/error.h"

#include <string>

namespace ze::builder {

struct ForgeConnection {
  std::string Host;  // as serverHost gives it, credentials in front if any
  ListingOptions Listing;
  std::string Token;  // empty for none; also in Listing

  // https://HOST/api/v1/users/USERNAME/repos
  std::string listingURL(const std::string& username) const;
};

// Fails with the first setting that cannot be used: low_speed_time, the
// server's form, the token or its file.
Result<ForgeConnection> connectForge(const ForgeAccount& forge);

}  // namespace ze::builder

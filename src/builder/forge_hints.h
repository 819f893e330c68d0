// What to do about a failed repository listing: one "hint:" line for
// standard error, after the error line that standard output gets.
#pragma once

#include "os/error.h"

#include <optional>
#include <string>

namespace ze::builder {

struct ListingContext {
  std::string URL;           // the address that was asked
  std::string Username;      // the account
  std::string Server;        // the `server` value in use
  std::string ServerSource;  // where it came from: "the config file X", "ZE_LOCAL_SERVER"
};

// The hint for `error`, or nothing when there is none to give.
std::optional<std::string> listingHint(const Error& error, const ListingContext& context);

}  // namespace ze::builder

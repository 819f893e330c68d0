// The `localbuild` subcommand: lists the platform's repositories on the
// forge, clones and builds each into the workspace's src/ and bin/, gives
// every service its own port and writes the web server's proxy file.
#pragma once

#include <string>

namespace ze::builder {

// Where the repositories are listed. `server` is empty when none is
// configured; `lowSpeedTime` is the low_speed_time setting as written,
// empty when it is not set.
struct ForgeAccount {
  std::string server;
  std::string username;
  std::string lowSpeedTime = {};
  // Where `server` came from, for hints: "the config file PATH" or the variable.
  std::string serverSource = {};
  // An access token for a private forge; empty for none.
  std::string token = {};
  // The file to read the token from when `token` is empty; empty for none.
  std::string tokenFile = {};
};

struct BuildOptions {
  // How many repositories are cloned, and then built, at once.
  unsigned jobs = 1;
};

void localbuild(const ForgeAccount& forge, const BuildOptions& options = {});

}  // namespace ze::builder

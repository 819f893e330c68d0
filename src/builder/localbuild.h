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
  std::string lowSpeedTime;
};

void localbuild(const ForgeAccount& forge);

}  // namespace ze::builder

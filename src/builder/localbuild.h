// The `localbuild` subcommand: lists the platform's repositories on the
// forge, clones and builds each into the workspace's src/ and bin/, gives
// every service its own port and writes the web server's proxy file.
#pragma once

#include <string>
#include <vector>

namespace ze::builder {

// Where the repositories are listed. `Server` is empty when none is
// configured; `LowSpeedTime` is the low_speed_time setting as written,
// empty when it is not set.
struct ForgeAccount {
  std::string Server;
  std::string Username;
  std::string LowSpeedTime = {};
  // Where `Server` came from, for hints: "the config file PATH" or the variable.
  std::string ServerSource = {};
  // An access token for a private forge; empty for none.
  std::string Token = {};
  // The file to read the token from when `Token` is empty; empty for none.
  std::string TokenFile = {};
};

struct BuildOptions {
  // How many repositories are cloned, and then built, at once.
  unsigned Jobs = 1;
  // Variables of ours that no program we run gets (the credentials'): a
  // build may run the repository's own code.
  std::vector<std::string> HiddenVariables = {};
  // Keep src/ and bin/: fetch the clones that are there, build only what
  // changed, keep every service's port.
  bool Update = false;
  // Where the JSON account of the run goes; empty for none.
  std::string ReportFile = {};
};

void localbuild(const ForgeAccount& forge, const BuildOptions& options = {});

}  // namespace ze::builder

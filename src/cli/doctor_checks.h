// The checks of `ze-local doctor`: each says what it found and, when that is
// a problem, what to do about it. None changes anything.
#pragma once

#include "builder/localbuild.h"

#include <string>
#include <vector>

namespace ze::cli {

struct CheckResult {
  std::string Name;  // "git", "forge", "bin on PATH", "port 8080"
  bool Ok = true;
  std::string Detail;    // what was found
  std::string Fix = {};  // what to do, when not Ok
};

// git, go, flutter, swagger2pdf and caddy: found on PATH, with the first
// line their version command prints (each given a few seconds).
std::vector<CheckResult> checkTools();

// Whether the forge answers the listing with the certificate verified and
// the token, if any, accepted; how many repositories it lists.
CheckResult checkForge(const builder::ForgeAccount& forge);

// Whether `binFolder` (absolute) is on PATH as an absolute entry.
CheckResult checkBinOnPath(const std::string& binFolder);

// Whether the ports the services get (46000 up, one per config of bin/ with
// a port, ten when there is no bin/) and Caddy's 8080 are free.
std::vector<CheckResult> checkPorts(const std::string& binFolder);

}  // namespace ze::cli

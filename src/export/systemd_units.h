// `export systemd`: one service unit per program, one for Caddy, a target
// that wants them all and a note on installing them.
#pragma once

#include "export/output_files.h"
#include "export/workspace.h"

#include <chrono>
#include <string>
#include <vector>

namespace ze::exporter {

struct SystemdOptions {
  std::string Prefix;                     // where bin/ is on the machine that runs the units; empty: bin's path
  std::chrono::milliseconds Grace{5000};  // TimeoutStopSec=; more than 0
};

Result<std::vector<OutputFile>> systemdUnits(const Workspace& workspace, const SystemdOptions& options);

}  // namespace ze::exporter

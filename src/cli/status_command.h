// `ze-local status [--json]`: asks the localrun of the workspace (the
// current folder or the nearest one above it, see
// supervisor/workspace_locator.h) how each service stands, and prints a
// table, or with --json the status document.
#pragma once

#include "supervisor/control_protocol.h"

#include <string>

namespace ze::cli {

struct StatusFlags {
  bool JSON = false;
};

// The exit status: 0, or 1 when no localrun runs in the workspace or it
// cannot be asked.
int runStatus(const StatusFlags& flags);

// The table of `status`, one row per service; names and texts from the
// socket pass through os::printable.
std::string statusTable(const supervisor::StatusDocument& status);

}  // namespace ze::cli

// The `localrun` subcommand: runs every "ze-" program of bin/ under
// supervision until all have ended, or kills them all on SIGINT or SIGTERM.
#pragma once

#include "os/capture_budget.h"

#include <cstddef>

namespace ze::supervisor {

struct LocalrunSettings {
  // The memory that the captured output of all children takes together
  // (the capture_memory setting); the rest goes to a temporary file.
  size_t captureMemory = os::CaptureBudget::defaultLimit;
};

void localrun(const LocalrunSettings& settings = {});

}  // namespace ze::supervisor

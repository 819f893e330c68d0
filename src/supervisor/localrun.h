// The `localrun` subcommand: runs every "ze-" program of bin/ under
// supervision until all have ended, or kills them all on SIGINT or SIGTERM.
#pragma once

#include "os/capture_budget.h"
#include "supervisor/restart_policy.h"

#include <chrono>
#include <cstddef>

namespace ze::supervisor {

enum class ColourChoice { automatic, always, never };

// The settings and opt-in behaviours of a run; the defaults keep the plain one.
struct LocalrunOptions {
  // The memory that the captured output of all children takes together
  // (the capture_memory setting); the rest goes to a temporary file.
  size_t captureMemory = os::CaptureBudget::defaultLimit;
  // Show each service's output live, line by line behind its name.
  bool follow = false;
  // Colours in the live view: `automatic` on a terminal, unless NO_COLOR is set.
  ColourChoice colour = ColourChoice::automatic;
  // How long the stop pass waits after SIGTERM before it kills; 0 kills at once.
  std::chrono::milliseconds grace{0};
  // Which ends start a service again, and how often at most.
  RestartPolicy restart = RestartPolicy::no;
  int maxRestarts = 5;
  // With follow: how long a service with a port is waited for until it
  // listens.
  std::chrono::milliseconds readyTimeout{60000};
  // A table of how each service ended, on standard error at the end; always
  // with follow.
  bool summary = false;
};

void localrun(const LocalrunOptions& options = {});

}  // namespace ze::supervisor

// The `localrun` subcommand: runs every "ze-" program of bin/ under
// supervision until all have ended, or kills them all on SIGINT or SIGTERM.
#pragma once

#include "os/capture_budget.h"
#include "os/error.h"
#include "supervisor/restart_policy.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace ze::supervisor {

enum class ColourChoice { automatic, always, never };

// The settings and opt-in behaviours of a run; the defaults keep the plain one.
struct LocalrunOptions {
  // The memory that the captured output of all children takes together
  // (the capture_memory setting); the rest goes to a temporary file.
  size_t CaptureMemory = os::CaptureBudget::defaultLimit;
  // Show each service's output live, line by line behind its name.
  bool Follow = false;
  // Colours in the live view: `automatic` on a terminal, unless NO_COLOR is set.
  ColourChoice Colour = ColourChoice::automatic;
  // How long the stop pass waits after SIGTERM before it kills; 0 kills at once.
  std::chrono::milliseconds Grace{0};
  // Which ends start a service again, and how often at most.
  RestartPolicy Restart = RestartPolicy::no;
  int MaxRestarts = 5;
  // With follow: how long a service with a port is waited for until it
  // listens.
  std::chrono::milliseconds ReadyTimeout{60000};
  // A table of how each service ended, on standard error at the end; always
  // with follow.
  bool Summary = false;
  // Variables of ours that no service gets (the credentials'); every other
  // one is passed on as it is.
  std::vector<std::string> HiddenVariables = {};
  // Restart a service when its program or config in bin/ is replaced; the
  // run then goes on until a signal ends it.
  bool Watch = false;
  // Every line of every service also goes to logs/SHORT.log in the
  // workspace (see log_files.h).
  bool Logs = false;
};

// How a run came to its end, for the caller that ends the process.
enum class RunEnd {
  // Everything of the run is released.
  released,
  // The run holds on to what could not be waited for: console writers
  // blocked on a reader that stopped reading, children given up on at the
  // deadline. The process is to end at once (std::_Exit), with status 0.
  abandoned,
};

// Fails when the signals or the children cannot be watched, or bin/ cannot
// be listed: nothing has been started then. Fails too after an internal
// error, once every child has been killed; the run is then abandoned, and
// the process is to end at once after the error is told.
Result<RunEnd> localrun(const LocalrunOptions& options = {});

}  // namespace ze::supervisor

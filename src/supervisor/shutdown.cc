#include "supervisor/shutdown.h"

#include "os/logger.h"

#include <signal.h>

namespace ze::supervisor {

namespace {

void stop(RunContext& run) {
  logger::log("Received termination signal. Stopping all processes...");
  run.stopping = true;
  run.registry.stopAllProcesses();
  run.stopDeadline = RunContext::Clock::now() + killGrace;
}

}  // namespace

void handlePendingSignals(RunContext& run) {
  while (auto signal = run.signals.take()) {
    if (!os::TerminationSignals::stops(*signal)) {
      // SIGCHLD: the orphans of a stopped run are killed and reaped at once.
      if (!run.stopping && !run.ended) run.reaper.reapEnded();
    } else if (run.ended) {
      run.signalledAfterEnd = true;
    } else if (!run.stopping) {
      stop(run);
    }
  }
}

}  // namespace ze::supervisor

#include "supervisor/shutdown.h"

#include "os/logger.h"

#include <csignal>

namespace ze::supervisor {

namespace {

void stop(RunContext& run) {
  os::logger::log("Received termination signal. Stopping all processes...");
  run.Stopping = true;
  run.PendingRestarts.clear();
  auto grace = run.Options.Grace;
  if (grace.count() == 0) {
    run.Registry.stopAllProcesses();
    run.StopDeadline = RunContext::Clock::now() + killGrace;
    return;
  }
  run.Registry.terminateAllProcesses(grace);
  run.Reaper.terminateAll(grace);
  run.GraceEnd = RunContext::Clock::now() + grace;
  run.StopDeadline = *run.GraceEnd + killGrace;
}

}  // namespace

void handlePendingSignals(RunContext& run) {
  while (auto signal = run.Signals.take()) {
    if (!os::TerminationSignals::stops(*signal)) {
      // SIGCHLD: the orphans of a stopped run are killed and reaped at once.
      if (!run.Stopping && !run.Ended) run.Reaper.reapEnded();
    } else if (run.Ended) {
      run.SignalledAfterEnd = true;
    } else if (!run.Stopping) {
      stop(run);
    }
  }
}

void endGraceIfDue(RunContext& run) {
  if (!run.GraceEnd || RunContext::Clock::now() < *run.GraceEnd) return;
  run.GraceEnd.reset();
  run.Registry.killRemaining();
}

}  // namespace ze::supervisor

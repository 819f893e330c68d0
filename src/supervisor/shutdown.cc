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

// The grace is over: what the stop pass asked to end and is still running
// is killed now, and the killed have killGrace to be reaped.
void endGrace(RunContext& run) {
  run.GraceEnd.reset();
  run.StopDeadline = RunContext::Clock::now() + killGrace;
  run.Registry.killRemaining();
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
    } else if (run.GraceEnd) {
      // A second request to stop does not wait out the grace.
      endGrace(run);
    }
  }
}

void endGraceIfDue(RunContext& run) {
  if (run.GraceEnd && RunContext::Clock::now() >= *run.GraceEnd) endGrace(run);
}

}  // namespace ze::supervisor

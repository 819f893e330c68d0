#include "supervisor/shutdown.h"

#include "os/logger.h"

#include <csignal>

namespace ze::supervisor {

namespace {

void stop(RunContext& run) {
  os::logger::log("Received termination signal. Stopping all processes...");
  run.stopping = true;
  run.pendingRestarts.clear();
  auto grace = run.options.grace;
  if (grace.count() == 0) {
    run.registry.stopAllProcesses();
    run.stopDeadline = RunContext::Clock::now() + killGrace;
    return;
  }
  run.registry.terminateAllProcesses(grace);
  run.reaper.terminateAll(grace);
  run.graceEnd = RunContext::Clock::now() + grace;
  run.stopDeadline = *run.graceEnd + killGrace;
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

void endGraceIfDue(RunContext& run) {
  if (!run.graceEnd || RunContext::Clock::now() < *run.graceEnd) return;
  run.graceEnd.reset();
  run.registry.killRemaining();
}

}  // namespace ze::supervisor

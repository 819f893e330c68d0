// What the termination signals do to a run. The first SIGINT, SIGTERM or
// SIGHUP is logged and makes the one stop pass; the loop then waits, until
// a deadline, for the killed children to be reaped and their output read to
// its end. With --grace, a second one ends the grace at once; other later
// signals change nothing, and a signal after every child was done only cuts
// short the wait for a console reader that stopped reading.
#include "os/logger.h"
#include "supervisor/supervisor.h"

namespace ze::supervisor {

void Supervisor::handlePendingSignals() {
  while (auto signal = signals_.take()) handleSignal(*signal);
}

void Supervisor::handleSignal(int signal) {
  if (!os::TerminationSignals::stops(signal)) {
    // SIGCHLD: the orphans of a stopped run are killed and reaped at once.
    if (!stopping_ && !ended_) reaper_.reapEnded();
  } else if (ended_) {
    signalledAfterEnd_ = true;
  } else if (!stopping_) {
    stop();
  } else if (graceEnd_) {
    // A second request to stop does not wait out the grace.
    endGrace();
  }
}

void Supervisor::stop() {
  os::logger::log("Received termination signal. Stopping all processes...");
  stopping_ = true;
  pendingRestarts_.clear();
  auto grace = options_.Grace;
  if (grace.count() == 0) {
    registry_.stopAllProcesses();
    stopDeadline_ = Clock::now() + killGrace;
    return;
  }
  registry_.terminateAllProcesses(grace);
  reaper_.terminateAll(grace);
  graceEnd_ = Clock::now() + grace;
  stopDeadline_ = *graceEnd_ + killGrace;
}

void Supervisor::endGraceIfDue() {
  if (graceEnd_ && Clock::now() >= *graceEnd_) endGrace();
}

// The grace is over: what the stop pass asked to end and is still running
// is killed now, and the killed have killGrace to be reaped.
void Supervisor::endGrace() {
  graceEnd_.reset();
  stopDeadline_ = Clock::now() + killGrace;
  registry_.killRemaining();
}

}  // namespace ze::supervisor

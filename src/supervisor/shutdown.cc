// What the termination signals do to a run. The first SIGINT, SIGTERM or
// SIGHUP is logged and makes the one stop pass; the loop then waits, until
// a deadline, for the killed children to be reaped and their output read to
// its end. With --grace, a second one ends the grace at once; other later
// signals change nothing, and a signal after every child was done only cuts
// short the wait for a console reader that stopped reading. The control
// socket answers through the grace, and goes with the kill.
#include "os/logger.h"
#include "supervisor/supervisor.h"

namespace ze::supervisor {

void Supervisor::handlePendingSignals() {
  while (auto signal = signals_.take()) handleSignal(*signal);
}

void Supervisor::handleSignal(int signal) {
  bool stops = os::TerminationSignals::stops(signal);
  switch (phase_) {
    case Phase::running:
      // SIGCHLD: an orphan that ended is reaped; once the run stops, the
      // orphans are killed and reaped at once.
      if (stops)
        stop();
      else
        reaper_.reapEnded();
      return;
    case Phase::gracefulStop:
      // A second request to stop does not wait out the grace.
      if (stops) endGrace();
      return;
    case Phase::killing:
      return;  // later signals change nothing
    case Phase::ended:
      // A signal only cuts short the wait for the console (see awaitPrinted).
      if (stops) signalledAfterEnd_ = true;
      return;
  }
}

void Supervisor::stop() {
  os::logger::log("Received termination signal. Stopping all processes...");
  pendingRestarts_.clear();
  auto grace = options_.Grace;
  if (grace.count() == 0) {
    phase_ = Phase::killing;
    registry_.stopAllProcesses();
    stopDeadline_ = Clock::now() + killGrace;
    giveUpControl();
    return;
  }
  phase_ = Phase::gracefulStop;
  registry_.terminateAllProcesses(grace);
  reaper_.terminateAll(grace);
  graceEnd_ = Clock::now() + grace;
  stopDeadline_ = graceEnd_ + killGrace;
}

void Supervisor::endGraceIfDue() {
  if (phase_ == Phase::gracefulStop && Clock::now() >= graceEnd_) endGrace();
}

// The grace is over: what the stop pass asked to end and is still running
// is killed now, and the killed have killGrace to be reaped.
void Supervisor::endGrace() {
  phase_ = Phase::killing;
  stopDeadline_ = Clock::now() + killGrace;
  registry_.killRemaining();
  giveUpControl();
}

// Once everything is killed, nothing is left to control: the socket goes
// now, so that a localrun started meanwhile takes the workspace over, and
// its folder is removed on the offload while the ends are reaped.
void Supervisor::giveUpControl() { control_.close(offload_.get()); }

}  // namespace ze::supervisor

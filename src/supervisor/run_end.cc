// The end of a run, after the loop: the end summary, and the wait for the
// console to take what was queued for it.
#include "os/logger.h"
#include "supervisor/supervisor.h"

#include <algorithm>

namespace ze::supervisor {

namespace {

using Clock = Supervisor::Clock;

// A console reader that takes nothing for this long once the tool is to
// end is taken as gone, and what it did not take is dropped.
constexpr auto printPatience = std::chrono::seconds(5);
constexpr auto printPollStep = std::chrono::milliseconds(50);
// How long the line that tells of unshown output may take to be written.
constexpr auto unshownReportPatience = std::chrono::milliseconds(200);

}  // namespace

RunEnd Supervisor::end() {
  // Every signal sent, and every failure to send one told.
  offload_->drain();
  registry_.logLateFailures();
  control_.close();
  if (follow_) follow_->send(Clock::now());
  return phase_ == Phase::running ? endNormally() : endStopped();
}

// The end of a run that a signal stopped. Threads still blocked on a
// console write, and children given up on, are left to the process's end.
RunEnd Supervisor::endStopped() {
  writeEndSummary();
  if (!awaitPrinted() || printer_.droppedLive() > 0) reportUnshown();
  return RunEnd::abandoned;
}

RunEnd Supervisor::endNormally() {
  phase_ = Phase::ended;
  reaper_.killAll(Clock::now() + killGrace);
  os::logger::log("All processes stopped.");
  writeEndSummary();
  bool printed = awaitPrinted();
  if (!printed || printer_.droppedLive() > 0) reportUnshown();
  return printed && !logsAbandoned_ ? RunEnd::released : RunEnd::abandoned;
}

Error Supervisor::endAfterFailure(const char* what) {
  registry_.killAllQuietly();
  control_.close();
  try {
    reaper_.killAll(Clock::now() + killGrace);
  } catch (...) {
  }
  return Error(fmt::format("Stopping all processes after an internal error: {}", what));
}

// Whether the tool is to end by a termination signal: one stopped the run,
// or came after its end.
bool Supervisor::signalled() const {
  switch (phase_) {
    case Phase::running:
      return false;
    case Phase::gracefulStop:
    case Phase::killing:
      return true;
    case Phase::ended:
      return signalledAfterEnd_;
  }
  return false;
}

// Waits until everything queued for the console is written. Once the tool
// is to end by a signal, a reader that makes no progress for printPatience
// is given up on: false then.
bool Supervisor::awaitPrinted() {
  std::optional<Clock::time_point> since;
  while (!printer_.waitIdle(printPollStep)) {
    handlePendingSignals();
    if (!since && signalled()) since = Clock::now();
    if (since && Clock::now() - std::max(*since, printer_.lastProgress()) > printPatience) return false;
  }
  return true;
}

// Live output that was queued and never written, or whose write failed, is
// said once, when the console is given up on and at the end.
void Supervisor::reportUnshown() {
  size_t unshown = printer_.queuedLive() + printer_.droppedLive();
  if (unshown == 0) return;
  os::logger::logf("Dropped {} bytes of the services' output: standard output was not being read", unshown);
  (void)printer_.waitIdle(unshownReportPatience);
}

// The end summary follows every line that tells of the services, the
// log files' losses included.
void Supervisor::writeEndSummary() {
  if (logs_ && !logs_->finish(printPatience)) logsAbandoned_ = true;
  if (endSummary_) printer_.err(endSummaryTable(endSummary_->rows()));
}

}  // namespace ze::supervisor

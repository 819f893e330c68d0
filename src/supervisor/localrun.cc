#include "supervisor/localrun.h"

#include "os/console.h"
#include "os/logger.h"
#include "supervisor/launcher.h"
#include "supervisor/shutdown.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>

namespace ze::supervisor {

namespace {

using Clock = RunContext::Clock;

const std::string folderPath = "bin";
// A console reader that takes nothing for this long once the tool is to
// end is taken as gone, and what it did not take is dropped.
constexpr auto printPatience = std::chrono::seconds(5);
constexpr auto printPollStep = std::chrono::milliseconds(50);

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

// The loop: until every child is done, or, after the stop pass, until the
// deadline. Once the killed children are all reaped, what they left behind
// is killed, so that nothing holds their output open.
void supervise(RunContext& run) {
  bool orphansKilled = false;
  while (run.watch.active() > 0) {
    if (run.stopDeadline && Clock::now() >= *run.stopDeadline) {
      run.watch.finishNow();
      break;
    }
    if (run.stopping && !orphansKilled && run.watch.unreaped() == 0) {
      run.reaper.killAll(*run.stopDeadline);
      orphansKilled = true;
      continue;
    }
    run.watch.doWork(earliest(run.stopDeadline, run.reaper.scanDue()));
    handlePendingSignals(run);
    if (auto due = run.reaper.scanDue(); due && Clock::now() >= *due && !run.stopping) run.reaper.reapEnded();
  }
  if (run.stopping && !orphansKilled) run.reaper.killAll(*run.stopDeadline);
}

// Waits until everything queued for the console is written. Once the tool
// is to end by a signal, a reader that makes no progress for printPatience
// is given up on: false then.
bool awaitPrinted(RunContext& run) {
  std::optional<Clock::time_point> since;
  while (!run.printer.waitIdle(printPollStep)) {
    handlePendingSignals(run);
    if (!since && (run.stopping || run.signalledAfterEnd)) since = Clock::now();
    if (since && Clock::now() - std::max(*since, run.printer.lastProgress()) > printPatience) return false;
  }
  return true;
}

// The end of a run that a signal stopped: exit status 0. Threads still
// blocked on a console write are left to the exit.
[[noreturn]] void endStopped(RunContext& run) {
  (void)awaitPrinted(run);
  logger::setSink({});
  std::_Exit(0);
}

void endNormally(RunContext& run) {
  run.ended = true;
  run.reaper.killAll(Clock::now() + killGrace);
  logger::log("All processes stopped.");
  if (!awaitPrinted(run)) std::_Exit(0);
}

// The last resort: nothing may keep running when the supervisor cannot go on.
[[noreturn]] void endAfterFailure(RunContext& run, const char* what) noexcept {
  run.registry.killAllQuietly();
  try {
    logger::setSink({});
    logger::logf("Stopping all processes after an internal error: {}", what);
    run.reaper.killAll(Clock::now() + killGrace);
  } catch (...) {
  }
  std::_Exit(1);
}

}  // namespace

void localrun(const LocalrunSettings& settings) {
  // Before any descriptor of ours can take the place of a closed one.
  console::openClosedStandardStreams();
  // Each child costs three descriptors; the children get the limit back.
  auto childOpenFiles = os::raiseOpenFilesLimit();
  std::unique_ptr<RunContext> run;
  try {
    run = std::make_unique<RunContext>(settings.captureMemory);
  } catch (const std::runtime_error& e) {
    logger::log(e.what());
    std::exit(1);
  }
  run->childOpenFiles = childOpenFiles;
  logger::setSink([printer = &run->printer](std::string line) { printer->err(std::move(line)); });
  try {
    walkFolder(folderPath, *run);
    supervise(*run);
    if (run->stopping) endStopped(*run);
    endNormally(*run);
  } catch (const std::exception& e) {
    endAfterFailure(*run, e.what());
  }
  logger::setSink({});
}

}  // namespace ze::supervisor

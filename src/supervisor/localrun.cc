#include "supervisor/localrun.h"

#include "os/child_processes.h"
#include "os/console.h"
#include "os/duration_text.h"
#include "os/logger.h"
#include "os/printable.h"
#include "os/read_file.h"
#include "supervisor/launcher.h"
#include "supervisor/route_summary.h"
#include "supervisor/shutdown.h"

#include <unistd.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

namespace ze::supervisor {

namespace {

using Clock = RunContext::Clock;

constexpr std::string_view folderPath = "bin";
// In the folder, where localbuild writes it.
constexpr std::string_view caddyfileName = "Caddyfile";
constexpr size_t maxCaddyfileSize = 1 << 20;
// A console reader that takes nothing for this long once the tool is to
// end is taken as gone, and what it did not take is dropped.
constexpr auto printPatience = std::chrono::seconds(5);
constexpr auto printPollStep = std::chrono::milliseconds(50);
// How long the line that tells of unshown output may take to be written.
constexpr auto unshownReportPatience = std::chrono::milliseconds(200);

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

// With --grace, once the services are gone, what they left behind has the
// rest of the grace to end by itself; each SIGCHLD ends a wait.
void awaitOrphansInGrace(RunContext& run) {
  while (run.graceEnd && Clock::now() < *run.graceEnd && os::hasChildren()) {
    run.watch.doWork(run.graceEnd);
    while (run.signals.take()) {
    }
    run.reaper.reapEnded();
  }
}

// The proxy's routes, once every service with a port listens or the wait
// for them is over.
void probeReadiness(RunContext& run) {
  run.readiness->probeDue(Clock::now());
  if (run.routesShown || !run.readiness->settled()) return;
  run.routesShown = true;
  auto late = run.readiness->notReady();
  if (late.empty())
    os::logger::log("All services with a port are ready");
  else
    os::logger::logf("Not ready after {}: {}", os::describeDuration(run.options.readyTimeout),
                     os::printable(fmt::format("{}", fmt::join(late, ", "))));
  auto caddyfile = os::readFile(std::string(caddyfileName), maxCaddyfileSize);
  if (!caddyfile) return;
  for (const auto& route : routeLines(*caddyfile)) os::logger::log(route);
}

// The loop: until every child is done, or, after the stop pass, until the
// deadline. Once the killed children are all reaped, what they left behind
// is killed, so that nothing holds their output open.
void supervise(RunContext& run) {
  bool orphansKilled = false;
  while (run.watch.active() > 0 || !run.pendingRestarts.empty()) {
    if (run.stopDeadline && Clock::now() >= *run.stopDeadline) {
      run.watch.finishNow();
      break;
    }
    endGraceIfDue(run);
    // With a grace, what the services left behind has it too.
    if (run.stopping && !orphansKilled && run.watch.unreaped() == 0 && !run.graceEnd) {
      run.reaper.killAll(*run.stopDeadline);
      orphansKilled = true;
      continue;
    }
    auto deadline = earliest(earliest(run.stopDeadline, run.graceEnd), run.reaper.scanDue());
    if (run.follow) deadline = earliest(deadline, run.follow->nextDeadline());
    if (run.readiness) deadline = earliest(deadline, run.readiness->nextDeadline());
    if (!run.pendingRestarts.empty()) deadline = earliest(deadline, run.pendingRestarts.begin()->first);
    run.watch.doWork(deadline);
    handlePendingSignals(run);
    startDueRestarts(run);
    if (run.readiness && !run.stopping) probeReadiness(run);
    if (run.follow) {
      run.follow->showDuePartialLines(Clock::now());
      run.follow->send(Clock::now());
    }
    if (auto due = run.reaper.scanDue(); due && Clock::now() >= *due && !run.stopping) run.reaper.reapEnded();
  }
  if (run.stopping && !orphansKilled) {
    awaitOrphansInGrace(run);
    run.reaper.killAll(*run.stopDeadline);
  }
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

// Live output that was queued and never written, or whose write failed, is
// said once, when the console is given up on and at the end.
void reportUnshown(RunContext& run) {
  size_t unshown = run.printer.queuedLive() + run.printer.droppedLive();
  if (unshown == 0) return;
  os::logger::logf("Dropped {} bytes of the services' output: standard output was not being read", unshown);
  (void)run.printer.waitIdle(unshownReportPatience);
}

// The end summary follows every line that tells of the services.
void writeEndSummary(RunContext& run) {
  if (run.endSummary) run.printer.err(endSummaryTable(run.endSummary->rows()));
}

// The end of a run that a signal stopped. Threads still blocked on a
// console write, and children given up on, are left to the process's end.
RunEnd endStopped(RunContext& run) {
  writeEndSummary(run);
  if (!awaitPrinted(run) || run.printer.droppedLive() > 0) reportUnshown(run);
  return RunEnd::abandoned;
}

RunEnd endNormally(RunContext& run) {
  run.ended = true;
  run.reaper.killAll(Clock::now() + killGrace);
  os::logger::log("All processes stopped.");
  writeEndSummary(run);
  bool printed = awaitPrinted(run);
  if (!printed || run.printer.droppedLive() > 0) reportUnshown(run);
  return printed ? RunEnd::released : RunEnd::abandoned;
}

// The last resort: nothing may keep running when the supervisor cannot go on.
Error endAfterFailure(RunContext& run, const char* what) {
  run.registry.killAllQuietly();
  try {
    run.reaper.killAll(Clock::now() + killGrace);
  } catch (...) {
  }
  return Error(fmt::format("Stopping all processes after an internal error: {}", what));
}

// Colours only for a terminal, unless asked for; NO_COLOR (set and not
// empty) turns the automatic choice off, and a terminal that says it
// cannot show them is believed.
Colour colourFor(ColourChoice choice) {
  if (choice != ColourChoice::automatic) return choice == ColourChoice::always ? Colour::yes : Colour::no;
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  bool wanted = ::isatty(STDOUT_FILENO) == 1 && !(noColour && *noColour) && !(term && std::string_view(term) == "dumb");
  return wanted ? Colour::yes : Colour::no;
}

// Starts the services and supervises them to the end of the run. Nothing
// but the folder's listing may fail; an exception is an internal error.
Result<RunEnd> runUntilEnd(RunContext& run) {
  try {
    ZE_TRY(walkFolder(std::string(folderPath), run));
    supervise(run);
    if (run.follow) run.follow->send(Clock::now());
    if (run.stopping) return endStopped(run);
    return endNormally(run);
  } catch (const std::exception& e) {
    os::logger::setSink({});
    return fail(endAfterFailure(run, e.what()));
  }
}

}  // namespace

Result<RunEnd> localrun(const LocalrunOptions& options) {
  // Before any descriptor of ours can take the place of a closed one.
  os::console::openClosedStandardStreams();
  // Each child costs three descriptors; the children get the limit back.
  auto childOpenFiles = os::raiseOpenFilesLimit();
  ZE_TRY_ASSIGN(std::unique_ptr<RunContext> run, RunContext::create(options.captureMemory));
  run->childOpenFiles = childOpenFiles;
  run->options = options;
  if (options.follow) {
    run->follow = std::make_unique<FollowOutput>(run->printer, run->watch, colourFor(options.colour));
    run->readiness = std::make_unique<ReadinessProbes>(options.readyTimeout);
  }
  if (options.summary || options.follow) run->endSummary.emplace();
  os::logger::setSink([printer = &run->printer](std::string line) { printer->err(std::move(line)); });
  Result<RunEnd> end = runUntilEnd(*run);
  os::logger::setSink({});
  // What is abandoned stays as it is until the process ends.
  if (!end || *end == RunEnd::abandoned) (void)run.release();
  return end;
}

}  // namespace ze::supervisor

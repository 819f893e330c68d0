#include "supervisor/localrun.h"

#include "os/child_processes.h"
#include "os/console.h"
#include "os/file_system.h"
#include "os/logger.h"
#include "os/read_file.h"
#include "os/text/duration_text.h"
#include "os/text/printable.h"
#include "supervisor/launcher.h"
#include "supervisor/route_summary.h"
#include "supervisor/shutdown.h"

#include <unistd.h>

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
  while (run.GraceEnd && Clock::now() < *run.GraceEnd && os::hasChildren()) {
    run.Watch.doWork(run.GraceEnd);
    handlePendingSignals(run);
    run.Reaper.reapEnded();
  }
}

// Once every service with a port listens, has ended or is waited for no
// more: how many are ready, then the proxy's routes if the proxy answers.
void probeReadiness(RunContext& run) {
  auto now = Clock::now();
  run.Readiness->probeDue(now);
  if (!run.RoutesShown && run.Readiness->settled()) {
    run.RoutesShown = true;
    os::logger::log(run.Readiness->platformLine(now));
    auto caddyfile = os::readFile(std::string(caddyfileName), maxCaddyfileSize);
    auto port = caddyfile ? firstRoutePort(*caddyfile) : std::nullopt;
    if (port) run.Proxy = std::make_unique<ProxyCheck>(run.Watch, *port, routeLines(*caddyfile));
  }
  if (run.Proxy && run.Proxy->reportIfKnown(now)) run.Proxy.reset();
}

// The loop: until every child is done, or, after the stop pass, until the
// deadline. Once the killed children are all reaped, what they left behind
// is killed, so that nothing holds their output open.
void supervise(RunContext& run) {
  bool orphansKilled = false;
  while (run.Watch.active() > 0 || !run.PendingRestarts.empty() || run.Control.holdsRun()) {
    if (run.StopDeadline && Clock::now() >= *run.StopDeadline) {
      run.Watch.finishNow();
      break;
    }
    endGraceIfDue(run);
    // With a grace, what the services left behind has it too.
    if (run.Stopping && !orphansKilled && run.Watch.unreaped() == 0 && !run.GraceEnd) {
      run.Reaper.killAll(*run.StopDeadline);
      orphansKilled = true;
      continue;
    }
    auto deadline = earliest(earliest(run.StopDeadline, run.GraceEnd), run.Reaper.scanDue());
    if (run.Follow) deadline = earliest(deadline, run.Follow->nextDeadline());
    if (run.Readiness) deadline = earliest(deadline, run.Readiness->nextDeadline());
    if (run.Proxy) deadline = earliest(deadline, run.Proxy->nextDeadline());
    if (run.Logs) deadline = earliest(deadline, run.Logs->nextDeadline());
    if (!run.PendingRestarts.empty()) deadline = earliest(deadline, run.PendingRestarts.begin()->first);
    run.Watch.doWork(earliest(deadline, run.Control.nextDeadline()));
    handlePendingSignals(run);
    run.Control.poll();
    startDueRestarts(run);
    if (run.Readiness && !run.Stopping) probeReadiness(run);
    if (run.Follow) {
      run.Follow->showDuePartialLines(Clock::now());
      run.Follow->send(Clock::now());
    }
    if (run.Logs) run.Logs->send(Clock::now());
    if (auto due = run.Reaper.scanDue(); due && Clock::now() >= *due && !run.Stopping) run.Reaper.reapEnded();
  }
  if (run.Stopping && !orphansKilled) {
    awaitOrphansInGrace(run);
    run.Reaper.killAll(*run.StopDeadline);
  }
}

// Waits until everything queued for the console is written. Once the tool
// is to end by a signal, a reader that makes no progress for printPatience
// is given up on: false then.
bool awaitPrinted(RunContext& run) {
  std::optional<Clock::time_point> since;
  while (!run.Printer.waitIdle(printPollStep)) {
    handlePendingSignals(run);
    if (!since && (run.Stopping || run.SignalledAfterEnd)) since = Clock::now();
    if (since && Clock::now() - std::max(*since, run.Printer.lastProgress()) > printPatience) return false;
  }
  return true;
}

// Live output that was queued and never written, or whose write failed, is
// said once, when the console is given up on and at the end.
void reportUnshown(RunContext& run) {
  size_t unshown = run.Printer.queuedLive() + run.Printer.droppedLive();
  if (unshown == 0) return;
  os::logger::logf("Dropped {} bytes of the services' output: standard output was not being read", unshown);
  (void)run.Printer.waitIdle(unshownReportPatience);
}

// The end summary follows every line that tells of the services, the
// log files' losses included.
void writeEndSummary(RunContext& run) {
  if (run.Logs && !run.Logs->finish(printPatience)) run.LogsAbandoned = true;
  if (run.EndSummary) run.Printer.err(endSummaryTable(run.EndSummary->rows()));
}

// The end of a run that a signal stopped. Threads still blocked on a
// console write, and children given up on, are left to the process's end.
RunEnd endStopped(RunContext& run) {
  writeEndSummary(run);
  if (!awaitPrinted(run) || run.Printer.droppedLive() > 0) reportUnshown(run);
  return RunEnd::abandoned;
}

RunEnd endNormally(RunContext& run) {
  run.Ended = true;
  run.Reaper.killAll(Clock::now() + killGrace);
  os::logger::log("All processes stopped.");
  writeEndSummary(run);
  bool printed = awaitPrinted(run);
  if (!printed || run.Printer.droppedLive() > 0) reportUnshown(run);
  return printed && !run.LogsAbandoned ? RunEnd::released : RunEnd::abandoned;
}

// The last resort: nothing may keep running when the supervisor cannot go on.
Error endAfterFailure(RunContext& run, const char* what) {
  run.Registry.killAllQuietly();
  run.Control.close();
  try {
    run.Reaper.killAll(Clock::now() + killGrace);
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
    // The workspace is the folder the run starts in.
    if (auto workspace = os::currentDirectory()) run.Control.open(*workspace, std::string(folderPath));
    if (Status walked = walkFolder(std::string(folderPath), run); !walked) {
      run.Control.close();
      return fail(walked.error());
    }
    supervise(run);
    run.Control.close();
    if (run.Follow) run.Follow->send(Clock::now());
    if (run.Stopping) return endStopped(run);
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
  ZE_TRY_ASSIGN(std::unique_ptr<RunContext> run, RunContext::create(options));
  run->ChildOpenFiles = childOpenFiles;
  if (options.Follow) {
    run->Follow = std::make_unique<FollowOutput>(run->Printer, run->Watch, colourFor(options.Colour));
    run->Readiness = std::make_unique<ReadinessProbes>(options.ReadyTimeout);
  }
  if (options.Summary || options.Follow) run->EndSummary.emplace();
  if (options.Logs) {
    ZE_TRY_ASSIGN(run->Logs, LogFiles::open(run->Watch));
  }
  os::logger::setSink([printer = &run->Printer](std::string line) { printer->err(std::move(line)); });
  Result<RunEnd> end = runUntilEnd(*run);
  os::logger::setSink({});
  // What is abandoned stays as it is until the process ends.
  if (!end || *end == RunEnd::abandoned) (void)run.release();
  return end;
}

}  // namespace ze::supervisor

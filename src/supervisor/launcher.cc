#include "supervisor/launcher.h"

#include "os/file_system.h"
#include "os/logger.h"
#include "os/text/duration_text.h"
#include "os/text/printable.h"
#include "supervisor/shutdown.h"
#include "supervisor/start_hints.h"

#include <algorithm>
#include <string_view>

namespace ze::supervisor {

std::optional<std::string> failureText(const io::ChildOutcome& outcome, const CommandHandle& handle) {
  if (!outcome.Status) return outcome.Status.error().message();
  if (!outcome.Status->success()) return outcome.Status->describe();
  // Exited 0, but the stop pass's kill reached it before it was collected.
  if (handle.Killed) return "context canceled";
  if (outcome.OutputError) return outcome.OutputError->message();
  return std::nullopt;
}

namespace {

constexpr std::string_view servicePrefix = "ze-";

// Says how much of a stream could not be kept, and why.
void reportDropped(const std::string& program, std::string_view stream, const io::CapturedOutput& output) {
  if (output.dropped() == 0) return;
  const auto& cause = output.spillError();
  os::logger::logf("Dropped {} bytes of {}'s {}: capture memory full and cannot {}", output.dropped(),
                   os::printable(program), stream, cause ? cause->message() : "spill");
}

// Logs how the child ended and what of its output was dropped, then queues
// its standard output and its standard error, as one block that no other
// child's output can split.
void reportEnd(RunContext& run, const CommandHandle& handle, const std::optional<std::string>& failure,
               std::unique_ptr<io::ChildOutput> output) {
  if (failure && run.Follow)
    os::logger::logf("Process finished with error: {}: {}", os::printable(handle.Program), os::printable(*failure));
  else if (failure)
    os::logger::logf("Process finished with error: {}", os::printable(*failure));
  else
    os::logger::logf("Process finished successfully: {}", os::printable(handle.Program));
  // A followed child's output has been shown already, and nothing captured.
  if (run.Follow) return;
  reportDropped(handle.Program, "stdout", output->Out);
  reportDropped(handle.Program, "stderr", output->Err);

  std::shared_ptr<const io::ChildOutput> held(std::move(output));
  run.Printer.out(
      [held](int fd) -> Status {
        Status printed = held->Out.writeTo(fd);
        if (printed) printed = held->Err.writeTo(fd);
        return printed;
      },
      [program = handle.Program](const Error& error) {
        return os::logger::formatLine(
            fmt::format("Failed to print the output of {}: {}", os::printable(program), error.message()));
      });
}

// With --restart, queues the next start of a service that ended, unless
// the run is stopping or the service has had its restarts.
void scheduleRestart(RunContext& run, const std::string& program, const std::optional<std::string>& failure,
                     const io::ChildOutcome& outcome, std::chrono::milliseconds uptime) {
  if (run.Options.Restart == RestartPolicy::no || run.Stopping) return;
  auto plan = run.Backoffs[program].next(run.Options.Restart, failure.has_value(), run.Options.MaxRestarts, uptime);
  if (!plan) return;
  std::string after = failure ? *failure : outcome.Status ? outcome.Status->describe() : "its end";
  os::logger::logf("Restarting {} ({}/{}) in {} after {}", os::printable(program), plan->Attempt,
                   run.Options.MaxRestarts, os::describeDuration(plan->Delay), os::printable(after));
  run.PendingRestarts.emplace(RunContext::Clock::now() + plan->Delay, program);
}

// The end of one start, for the end summary: what could not be kept of its
// output (captured) or shown (followed) counts as dropped.
void recordEnd(RunContext& run, const CommandHandle& handle, const io::ChildOutcome& outcome,
               const io::ChildOutput* output, const FollowOutput::Service* followed, std::chrono::milliseconds uptime) {
  if (!run.EndSummary) return;
  size_t dropped = followed ? FollowOutput::dropped(*followed)
                   : output ? output->Out.dropped() + output->Err.dropped()
                            : 0;
  run.EndSummary->ended(handle.Program,
                        describeEnding(outcome.Status, handle.Killed ? StopPassKill::yes : StopPassKill::no), uptime,
                        dropped);
}

}  // namespace

void startDueRestarts(RunContext& run) {
  auto now = RunContext::Clock::now();
  while (!run.PendingRestarts.empty() && run.PendingRestarts.begin()->first <= now && !run.Stopping) {
    std::string program = run.PendingRestarts.begin()->second;
    run.PendingRestarts.erase(run.PendingRestarts.begin());
    startProcess(run, program);
  }
}

Result<std::unique_ptr<RunContext>> RunContext::create(const LocalrunOptions& options) {
  ZE_TRY_ASSIGN(auto signals, os::TerminationSignals::create());
  auto budget = std::make_shared<io::CaptureBudget>(options.CaptureMemory);
  ZE_TRY_ASSIGN(auto watch, io::ChildWatch::create(signals.fd(), budget));
  return std::unique_ptr<RunContext>(new RunContext(std::move(signals), std::move(budget), std::move(watch), options));
}

std::optional<std::chrono::milliseconds> RunContext::queuedStartIn(const std::string& program) const {
  for (const auto& [due, name] : PendingRestarts)
    if (name == program)
      return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()),
                      std::chrono::milliseconds(0));
  return std::nullopt;
}

void RunContext::queueStartNow(const std::string& program) {
  cancelQueuedStarts(program);
  PendingRestarts.emplace(Clock::now(), program);
}

void RunContext::cancelQueuedStarts(const std::string& program) {
  std::erase_if(PendingRestarts, [&](const auto& entry) { return entry.second == program; });
}

Status walkFolder(const std::string& folderPath, RunContext& run) {
  // A folder that cannot be entered is not an error: the programs of the
  // current one are started instead.
  bool inFolder = os::changeDirectory(folderPath).has_value();
  ZE_TRY_ASSIGN(auto entries, os::listFolder("."));
  bool anyService =
      std::any_of(entries.begin(), entries.end(), [](const auto& n) { return n.starts_with(servicePrefix); });
  if (!inFolder && !anyService) os::logger::log(noBinHint());
  if (run.Follow) {
    size_t width = 0;
    for (const auto& name : entries)
      if (name.starts_with(servicePrefix)) width = std::max(width, os::printable(name).size());
    run.Follow->setNameWidth(width);
  }
  for (const auto& name : entries) {
    if (!name.starts_with(servicePrefix)) continue;
    // A signal that comes amid hundreds of starts is acted on at once.
    handlePendingSignals(run);
    startProcess(run, name);
  }
  return {};
}

void startProcess(RunContext& run, const std::string& program) {
  auto handle = run.Registry.add(program);
  // A port held before the start is not the service's: its holder is named.
  int port = run.Readiness && !run.Stopping ? configuredPort(program).value_or(0) : 0;
  if (port != 0) reportPortInUse(program, port);
  // A cancelled run makes no start. The services end with the tool however
  // it ends: they are started from the action's thread, which lives until
  // the process ends (a restart too is started from it).
  auto child = run.Stopping ? fail("context canceled")
                            : os::spawn({.Program = program,
                                         .Args = {},
                                         .Output = os::Output::capture,
                                         .Environment = run.Options.HiddenVariables,
                                         .EndWithParent = true},
                                        run.ChildOpenFiles);
  if (!child) {
    os::logger::logf("Failed to start process: {}", os::printable(program));
    if (auto hint = startFailureHint(program, child.error()); hint && !run.Stopping) os::logger::log(*hint);
    if (run.EndSummary) run.EndSummary->started(program, std::nullopt);
    run.Control.failedToStart(program, child.error().message());
    return;
  }
  handle->Process = std::make_shared<os::Child>(std::move(*child));
  pid_t pid = handle->Process->pid();
  if (run.EndSummary) run.EndSummary->started(program, pid);
  run.Reaper.supervise(pid);
  os::logger::logf("Started process: {}", os::printable(program));
  if (port != 0) run.Readiness->add(program, port, handle->Process);
  auto followed = run.Follow ? run.Follow->add(program) : nullptr;
  auto logged = run.Logs ? run.Logs->add(program) : nullptr;
  run.Control.started(handle, followed);
  auto started = RunContext::Clock::now();
  auto onEnd = [&run, handle, pid, followed, started](const io::ChildOutcome& outcome,
                                                      std::unique_ptr<io::ChildOutput> output) {
    run.Reaper.forget(pid);
    // The last lines of the child go before the line that tells its end.
    if (followed) run.Follow->send(io::ChildWatch::Clock::now());
    auto failure = failureText(outcome, *handle);
    if (run.Readiness && !run.Stopping)
      run.Readiness->ended(*handle->Process, describeEnding(outcome.Status, StopPassKill::no));
    auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(RunContext::Clock::now() - started);
    recordEnd(run, *handle, outcome, output.get(), followed.get(), uptime);
    size_t dropped = followed ? FollowOutput::dropped(*followed)
                     : output ? output->Out.dropped() + output->Err.dropped()
                              : 0;
    reportEnd(run, *handle, failure, std::move(output));
    if (followed && FollowOutput::dropped(*followed) > 0)
      os::logger::logf("Dropped {} bytes of the output of {}: standard output was not being read",
                       FollowOutput::dropped(*followed), os::printable(handle->Program));
    if (!run.Control.ended(*handle, outcome, dropped)) scheduleRestart(run, handle->Program, failure, outcome, uptime);
  };
  if (!followed && !logged) {
    run.Watch.add(handle->Process, std::move(onEnd));
    return;
  }
  // Written to its log file, the output is still captured unless followed.
  run.Watch.add(
      handle->Process, std::move(onEnd),
      [&run, followed, logged](io::ChildWatch::Stream stream, std::string_view data) {
        OutputStream which = stream == io::ChildWatch::Stream::out ? OutputStream::out : OutputStream::err;
        if (logged) run.Logs->take(*logged, which, data);
        if (followed) run.Follow->take(*followed, which, data);
      },
      followed ? io::ChildWatch::Keep::no : io::ChildWatch::Keep::yes);
}

}  // namespace ze::supervisor

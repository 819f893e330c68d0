#include "supervisor/launcher.h"

#include "os/duration_text.h"
#include "os/file_system.h"
#include "os/logger.h"
#include "os/printable.h"
#include "supervisor/shutdown.h"

#include <algorithm>
#include <string_view>

namespace ze::supervisor {

std::optional<std::string> failureText(const os::ChildOutcome& outcome, const CommandHandle& handle) {
  if (!outcome.status) return outcome.status.error().message();
  if (!outcome.status->success()) return outcome.status->describe();
  // Exited 0, but the stop pass's kill reached it before it was collected.
  if (handle.killed) return "context canceled";
  if (outcome.outputError) return outcome.outputError->message();
  return std::nullopt;
}

namespace {

constexpr std::string_view servicePrefix = "ze-";

// Says how much of a stream could not be kept, and why.
void reportDropped(const std::string& program, std::string_view stream, const os::CapturedOutput& output) {
  if (output.dropped() == 0) return;
  const auto& cause = output.spillError();
  os::logger::logf("Dropped {} bytes of {}'s {}: capture memory full and cannot {}", output.dropped(),
                   os::printable(program), stream, cause ? cause->message() : "spill");
}

// Logs how the child ended and what of its output was dropped, then queues
// its standard output and its standard error, as one block that no other
// child's output can split.
void reportEnd(RunContext& run, const CommandHandle& handle, const std::optional<std::string>& failure,
               std::unique_ptr<os::ChildOutput> output) {
  if (failure && run.follow)
    os::logger::logf("Process finished with error: {}: {}", os::printable(handle.program), os::printable(*failure));
  else if (failure)
    os::logger::logf("Process finished with error: {}", os::printable(*failure));
  else
    os::logger::logf("Process finished successfully: {}", os::printable(handle.program));
  // A followed child's output has been shown already, and nothing captured.
  if (run.follow) return;
  reportDropped(handle.program, "stdout", output->out);
  reportDropped(handle.program, "stderr", output->err);

  std::shared_ptr<const os::ChildOutput> held(std::move(output));
  run.printer.out(
      [held](int fd) -> Status {
        Status printed = held->out.writeTo(fd);
        if (printed) printed = held->err.writeTo(fd);
        return printed;
      },
      [program = handle.program](const Error& error) {
        return os::logger::formatLine(
            fmt::format("Failed to print the output of {}: {}", os::printable(program), error.message()));
      });
}

// With --restart, queues the next start of a service that ended, unless
// the run is stopping or the service has had its restarts.
void scheduleRestart(RunContext& run, const std::string& program, const std::optional<std::string>& failure,
                     const os::ChildOutcome& outcome, std::chrono::milliseconds uptime) {
  if (run.options.restart == RestartPolicy::no || run.stopping) return;
  auto plan = run.backoffs[program].next(run.options.restart, failure.has_value(), run.options.maxRestarts, uptime);
  if (!plan) return;
  std::string after = failure ? *failure : outcome.status ? outcome.status->describe() : "its end";
  os::logger::logf("Restarting {} ({}/{}) in {} after {}", os::printable(program), plan->attempt,
                   run.options.maxRestarts, os::describeDuration(plan->delay), os::printable(after));
  run.pendingRestarts.emplace(RunContext::Clock::now() + plan->delay, program);
}

// The end of one start, for the end summary: what could not be kept of its
// output (captured) or shown (followed) counts as dropped.
void recordEnd(RunContext& run, const CommandHandle& handle, const os::ChildOutcome& outcome,
               const os::ChildOutput* output, const FollowOutput::Service* followed, std::chrono::milliseconds uptime) {
  if (!run.endSummary) return;
  size_t dropped = followed ? FollowOutput::dropped(*followed)
                   : output ? output->out.dropped() + output->err.dropped()
                            : 0;
  run.endSummary->ended(handle.program,
                        describeEnding(outcome.status, handle.killed ? StopPassKill::yes : StopPassKill::no), uptime,
                        dropped);
}

}  // namespace

void startDueRestarts(RunContext& run) {
  auto now = RunContext::Clock::now();
  while (!run.pendingRestarts.empty() && run.pendingRestarts.begin()->first <= now && !run.stopping) {
    std::string program = run.pendingRestarts.begin()->second;
    run.pendingRestarts.erase(run.pendingRestarts.begin());
    startProcess(run, program);
  }
}

Result<std::unique_ptr<RunContext>> RunContext::create(size_t captureMemory) {
  ZE_TRY_ASSIGN(auto signals, os::TerminationSignals::create());
  auto budget = std::make_shared<os::CaptureBudget>(captureMemory);
  ZE_TRY_ASSIGN(auto watch, os::ChildWatch::create(signals.fd(), budget));
  return std::unique_ptr<RunContext>(new RunContext(std::move(signals), std::move(budget), std::move(watch)));
}

Status walkFolder(const std::string& folderPath, RunContext& run) {
  // A folder that cannot be entered is not an error: the programs of the
  // current one are started instead.
  (void)os::changeDirectory(folderPath);
  ZE_TRY_ASSIGN(auto entries, os::listFolder("."));
  if (run.follow) {
    size_t width = 0;
    for (const auto& name : entries)
      if (name.starts_with(servicePrefix)) width = std::max(width, name.size());
    run.follow->setNameWidth(width);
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
  auto handle = run.registry.add(program);
  // A cancelled run makes no start.
  auto child = run.stopping
                   ? fail("context canceled")
                   : os::spawn({.program = program, .args = {}, .output = os::Output::capture}, run.childOpenFiles);
  if (!child) {
    os::logger::logf("Failed to start process: {}", os::printable(program));
    if (run.endSummary) run.endSummary->started(program, std::nullopt);
    return;
  }
  handle->process = std::make_shared<os::Child>(std::move(*child));
  pid_t pid = handle->process->pid();
  if (run.endSummary) run.endSummary->started(program, pid);
  run.reaper.supervise(pid);
  os::logger::logf("Started process: {}", os::printable(program));
  if (run.readiness)
    if (auto port = configuredPort(program)) run.readiness->add(program, *port);
  auto followed = run.follow ? run.follow->add(program) : nullptr;
  auto started = RunContext::Clock::now();
  auto onEnd = [&run, handle, pid, followed, started](const os::ChildOutcome& outcome,
                                                      std::unique_ptr<os::ChildOutput> output) {
    run.reaper.forget(pid);
    // The last lines of the child go before the line that tells its end.
    if (followed) run.follow->send(os::ChildWatch::Clock::now());
    auto failure = failureText(outcome, *handle);
    auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(RunContext::Clock::now() - started);
    recordEnd(run, *handle, outcome, output.get(), followed.get(), uptime);
    reportEnd(run, *handle, failure, std::move(output));
    if (followed && FollowOutput::dropped(*followed) > 0)
      os::logger::logf("Dropped {} bytes of the output of {}: standard output was not being read",
                       FollowOutput::dropped(*followed), os::printable(handle->program));
    scheduleRestart(run, handle->program, failure, outcome, uptime);
  };
  if (!followed) {
    run.watch.add(handle->process, std::move(onEnd));
    return;
  }
  run.watch.add(handle->process, std::move(onEnd),
                [&run, followed](os::ChildWatch::Stream stream, std::string_view data) {
                  run.follow->take(*followed,
                                   stream == os::ChildWatch::Stream::out ? OutputStream::out : OutputStream::err, data);
                });
}

}  // namespace ze::supervisor

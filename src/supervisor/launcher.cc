#include "supervisor/launcher.h"

#include "os/logger.h"
#include "os/text/duration_text.h"
#include "os/text/printable.h"
#include "supervisor/start_hints.h"
#include "supervisor/supervisor.h"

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

// Says how much of a stream could not be kept, and why.
void reportDropped(const std::string& program, std::string_view stream, const io::CapturedOutput& output) {
  if (output.dropped() == 0) return;
  const auto& cause = output.spillError();
  os::logger::logf("Dropped {} bytes of {}'s {}: capture memory full and cannot {}", output.dropped(),
                   os::printable(program), stream, cause ? cause->message() : "spill");
}

// What could not be kept of a start's output (captured) or shown (followed).
size_t droppedOf(const io::ChildOutput* output, const FollowOutput::Service* followed) {
  if (followed) return FollowOutput::dropped(*followed);
  return output ? output->Out.dropped() + output->Err.dropped() : 0;
}

}  // namespace

void Supervisor::startProcess(const std::string& program) {
  auto handle = registry_.add(program);
  bool running = phase_ == Phase::running;
  // A port held before the start is not the service's: its holder is named.
  int port = readiness_ && running ? configuredPort(program).value_or(0) : 0;
  if (port != 0) reportPortInUse(program, port);
  // A cancelled run makes no start. The services end with the tool however
  // it ends: they are started from the action's thread, which lives until
  // the process ends (a restart too is started from it).
  auto child = !running ? fail("context canceled")
                        : os::spawn({.Program = program,
                                     .Args = {},
                                     .Output = os::Output::capture,
                                     .Environment = options_.HiddenVariables,
                                     .EndWithParent = true},
                                    childOpenFiles_);
  if (!child) {
    reportStartFailure(program, child.error());
    return;
  }
  handle->Process = std::make_shared<os::Child>(std::move(*child));
  pid_t pid = handle->Process->pid();
  if (endSummary_) endSummary_->started(program, pid);
  reaper_.supervise(pid);
  os::logger::logf("Started process: {}", os::printable(program));
  if (port != 0) readiness_->add(program, port, handle->Process);
  auto followed = follow_ ? follow_->add(program) : nullptr;
  auto logged = logs_ ? logs_->add(program) : nullptr;
  control_.started(handle, followed);
  watchService({handle, pid, std::move(followed), Clock::now()}, logged);
}

void Supervisor::reportStartFailure(const std::string& program, const Error& error) {
  os::logger::logf("Failed to start process: {}", os::printable(program));
  if (auto hint = startFailureHint(program, error); hint && phase_ == Phase::running) os::logger::log(*hint);
  if (endSummary_) endSummary_->started(program, std::nullopt);
  control_.failedToStart(program, error.message());
}

void Supervisor::watchService(const Start& start, const std::shared_ptr<LogFiles::Service>& logged) {
  auto onEnd = [this, start](const io::ChildOutcome& outcome, std::unique_ptr<io::ChildOutput> output) {
    serviceEnded(start, outcome, std::move(output));
  };
  if (!start.Followed && !logged) {
    watch_.add(start.Handle->Process, std::move(onEnd));
    return;
  }
  // Written to its log file, the output is still captured unless followed.
  watch_.add(
      start.Handle->Process, std::move(onEnd),
      [this, followed = start.Followed, logged](io::ChildWatch::Stream stream, std::string_view data) {
        OutputStream which = stream == io::ChildWatch::Stream::out ? OutputStream::out : OutputStream::err;
        if (logged) logs_->take(*logged, which, data);
        if (followed) follow_->take(*followed, which, data);
      },
      start.Followed ? io::ChildWatch::Keep::no : io::ChildWatch::Keep::yes);
}

void Supervisor::serviceEnded(const Start& start, const io::ChildOutcome& outcome,
                              std::unique_ptr<io::ChildOutput> output) {
  const CommandHandle& handle = *start.Handle;
  reaper_.forget(start.PID);
  // The last lines of the child go before the line that tells its end.
  if (start.Followed) follow_->send(io::ChildWatch::Clock::now());
  auto failure = failureText(outcome, handle);
  if (readiness_ && phase_ == Phase::running)
    readiness_->ended(*handle.Process, describeEnding(outcome.Status, StopPassKill::no));
  auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start.At);
  size_t dropped = droppedOf(output.get(), start.Followed.get());
  recordEnd(handle, outcome, dropped, uptime);
  reportEnd(handle, failure, std::move(output));
  if (start.Followed && dropped > 0)
    os::logger::logf("Dropped {} bytes of the output of {}: standard output was not being read", dropped,
                     os::printable(handle.Program));
  if (!control_.ended(handle, outcome, dropped)) scheduleRestart(handle.Program, failure, outcome, uptime);
}

// Logs how the child ended and what of its output was dropped, then queues
// its standard output and its standard error, as one block that no other
// child's output can split. In the live view the line names the program,
// as the output around it comes from many.
void Supervisor::reportEnd(const CommandHandle& handle, const std::optional<std::string>& failure,
                           std::unique_ptr<io::ChildOutput> output) {
  if (failure && follow_)
    os::logger::logf("Process finished with error: {}: {}", os::printable(handle.Program), os::printable(*failure));
  else if (failure)
    os::logger::logf("Process finished with error: {}", os::printable(*failure));
  else
    os::logger::logf("Process finished successfully: {}", os::printable(handle.Program));
  // A followed child's output has been shown already, and nothing captured.
  if (follow_) return;
  reportDropped(handle.Program, "stdout", output->Out);
  reportDropped(handle.Program, "stderr", output->Err);
  // Nothing to print: no block to queue (thousands of quiet services end
  // at a stop).
  if (output->Out.size() == 0 && output->Err.size() == 0) return;

  std::shared_ptr<const io::ChildOutput> held(std::move(output));
  printer_.out(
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

// The end of one start, for the end summary.
void Supervisor::recordEnd(const CommandHandle& handle, const io::ChildOutcome& outcome, size_t dropped,
                           std::chrono::milliseconds uptime) {
  if (!endSummary_) return;
  endSummary_->ended(handle.Program,
                     describeEnding(outcome.Status, handle.Killed ? StopPassKill::yes : StopPassKill::no), uptime,
                     dropped);
}

void Supervisor::scheduleRestart(const std::string& program, const std::optional<std::string>& failure,
                                 const io::ChildOutcome& outcome, std::chrono::milliseconds uptime) {
  if (options_.Restart == RestartPolicy::no || phase_ != Phase::running) return;
  auto plan = backoffs_[program].next(options_.Restart, failure.has_value(), options_.MaxRestarts, uptime);
  if (!plan) return;
  std::string after = failure ? *failure : outcome.Status ? outcome.Status->describe() : "its end";
  os::logger::logf("Restarting {} ({}/{}) in {} after {}", os::printable(program), plan->Attempt, options_.MaxRestarts,
                   os::describeDuration(plan->Delay), os::printable(after));
  pendingRestarts_.emplace(Clock::now() + plan->Delay, program);
}

void Supervisor::startDueRestarts() {
  auto now = Clock::now();
  while (!pendingRestarts_.empty() && pendingRestarts_.begin()->first <= now && phase_ == Phase::running) {
    std::string program = pendingRestarts_.begin()->second;
    pendingRestarts_.erase(pendingRestarts_.begin());
    startProcess(program);
  }
}

}  // namespace ze::supervisor

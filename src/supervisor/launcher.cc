#include "supervisor/launcher.h"

#include "os/file_system.h"
#include "os/logger.h"
#include "os/printable.h"
#include "supervisor/shutdown.h"

#include <cstdlib>
#include <string_view>

namespace ze::supervisor {

namespace {

constexpr std::string_view servicePrefix = "ze-";

// The error text of a child's end, or nullopt when it ended successfully.
std::optional<std::string> failureText(const os::ChildOutcome& outcome, const CommandHandle& handle) {
  if (!outcome.status) return outcome.status.error().message();
  if (!outcome.status->success()) return outcome.status->describe();
  // Exited 0, but the stop pass's kill reached it before it was collected.
  if (handle.killed) return "context canceled";
  if (outcome.outputError) return outcome.outputError->message();
  return std::nullopt;
}

// Says how much of a stream could not be kept, and why.
void reportDropped(const std::string& program, std::string_view stream, const os::CapturedOutput& output) {
  if (output.dropped() == 0) return;
  const auto& cause = output.spillError();
  logger::logf("Dropped {} bytes of {}'s {}: capture memory full and cannot {}", output.dropped(),
               os::printable(program), stream, cause ? cause->message() : "spill");
}

// Logs how the child ended and what of its output was dropped, then queues
// its standard output and its standard error, as one block that no other
// child's output can split.
void reportEnd(RunContext& run, const CommandHandle& handle, const os::ChildOutcome& outcome,
               std::unique_ptr<os::ChildOutput> output) {
  if (auto failure = failureText(outcome, handle))
    logger::logf("Process finished with error: {}", os::printable(*failure));
  else
    logger::logf("Process finished successfully: {}", os::printable(handle.program));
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
        return logger::formatLine(fmt::format("Failed to print the output of {}: {}", os::printable(program), error.message()));
      });
}

}  // namespace

void walkFolder(const std::string& folderPath, RunContext& run) {
  // As documented: when the folder cannot be entered, the current one is listed.
  (void)os::changeDirectory(folderPath);
  auto entries = os::listFolder(".");
  if (!entries) {
    logger::log(entries.error().message());
    run.printer.waitIdle(std::chrono::seconds(1));
    std::exit(1);
  }
  for (const auto& name : *entries) {
    if (!name.starts_with(servicePrefix)) continue;
    // A signal that comes amid hundreds of starts is acted on at once.
    handlePendingSignals(run);
    startProcess(run, name);
  }
}

void startProcess(RunContext& run, const std::string& program) {
  auto handle = run.registry.add(program);
  // A cancelled run makes no start.
  auto child = run.stopping
                   ? fail("context canceled")
                   : os::spawn({.program = program, .args = {}, .output = os::Output::capture}, run.childOpenFiles);
  if (!child) {
    logger::logf("Failed to start process: {}", os::printable(program));
    return;
  }
  handle->process = std::make_shared<os::Child>(std::move(*child));
  pid_t pid = handle->process->pid();
  run.reaper.supervise(pid);
  logger::logf("Started process: {}", os::printable(program));
  run.watch.add(handle->process,
                [&run, handle, pid](const os::ChildOutcome& outcome, std::unique_ptr<os::ChildOutput> output) {
                  run.reaper.forget(pid);
                  reportEnd(run, *handle, outcome, std::move(output));
                });
}

}  // namespace ze::supervisor

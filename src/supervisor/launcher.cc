#include "supervisor/launcher.h"

#include "os/captured_output.h"
#include "os/console.h"
#include "os/file_system.h"
#include "os/logger.h"
#include "os/printable.h"

#include <unistd.h>

#include <cstdlib>

namespace ze::supervisor {

namespace {

constexpr std::string_view servicePrefix = "ze-";

// The error text of a child's end, or nullopt when it ended successfully.
std::optional<std::string> failureText(const os::ChildOutcome& outcome) {
  if (!outcome.status) return outcome.status.error().message();
  if (!outcome.status->success()) return outcome.status->describe();
  // Exited 0, but the cancellation's kill reached it before it was collected.
  if (outcome.killedByCancel) return "context canceled";
  if (outcome.outputError) return outcome.outputError->message();
  return std::nullopt;
}

// Logs how the child ended, then prints its standard output and its
// standard error, whole and unmixed with any other child's.
void reportEnd(const std::string& program, const os::ChildOutcome& outcome, const os::CapturedOutput& out,
               const os::CapturedOutput& err) {
  if (auto failure = failureText(outcome))
    logger::logf("Process finished with error: {}", os::printable(*failure));
  else
    logger::logf("Process finished successfully: {}", os::printable(program));

  Status printed;
  console::writeOutWith([&](int fd) {
    printed = out.writeTo(fd);
    if (printed) printed = err.writeTo(fd);
  });
  if (!printed) logger::logf("Failed to print the output of {}: {}", os::printable(program), printed.error().message());
}

std::shared_ptr<os::Child> startBound(RunContext& run, CommandHandle& handle) {
  auto started = run.ctx.startUnlessCancelled([&] {
    return run.reaper.track([&]() -> std::shared_ptr<os::Child> {
      auto child = os::spawn({.program = handle.program, .args = {}, .output = os::Output::capture});
      if (!child) return nullptr;
      auto process = std::make_shared<os::Child>(std::move(*child));
      run.registry.setProcess(handle, process);
      return process;
    });
  });
  return started ? *started : nullptr;
}

}  // namespace

void walkFolder(const std::string& folderPath, RunContext& run) {
  // As documented: when the folder cannot be entered, the current one is listed.
  (void)os::changeDirectory(folderPath);
  auto entries = os::listFolder(".");
  if (!entries) {
    logger::log(entries.error().message());
    std::exit(1);
  }
  for (const auto& name : *entries)
    if (name.starts_with(servicePrefix)) startProcess(run, name);
}

void startProcess(RunContext& run, const std::string& program) {
  auto handle = run.registry.add(program);
  auto child = startBound(run, *handle);
  if (!child) {
    logger::logf("Failed to start process: {}", os::printable(program));
    return;
  }
  logger::logf("Started process: {}", os::printable(program));
  run.watch.add(child, [&run, program, pid = child->pid()](const os::ChildOutcome& outcome,
                                                           const os::CapturedOutput& out,
                                                           const os::CapturedOutput& err) {
    run.reaper.forget(pid);
    reportEnd(program, outcome, out, err);
  });
}

}  // namespace ze::supervisor

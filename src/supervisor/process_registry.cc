#include "supervisor/process_registry.h"

#include "os/logger.h"
#include "os/text/duration_text.h"

#include <fmt/format.h>

#include <csignal>
#include <string>
#include <vector>

namespace ze::supervisor {

std::shared_ptr<CommandHandle> ProcessRegistry::add(std::string program) {
  auto handle = std::make_shared<CommandHandle>(CommandHandle{std::move(program), nullptr});
  processes_.push_back(handle);
  return handle;
}

namespace {

// One process's SIGKILL, its lines appended to `lines`.
void killInto(CommandHandle& handle, std::vector<std::string>& lines) {
  const os::Child& child = *handle.Process;
  lines.push_back(fmt::format("Killing process with PID {}", child.pid()));
  if (auto killed = child.kill(SIGKILL); !killed)
    lines.push_back(fmt::format("Failed to kill process with PID {}: {}", child.pid(), killed.error().message()));
  else
    handle.Killed = true;
}

// One process's SIGTERM, its lines appended to `lines`.
void terminateInto(const CommandHandle& handle, std::chrono::milliseconds grace, std::vector<std::string>& lines) {
  const os::Child& child = *handle.Process;
  lines.push_back(fmt::format("Stopping process with PID {} (grace {})", child.pid(), os::describeDuration(grace)));
  if (auto stopped = child.kill(SIGTERM); !stopped)
    lines.push_back(fmt::format("Failed to stop process with PID {}: {}", child.pid(), stopped.error().message()));
}

}  // namespace

void ProcessRegistry::kill(CommandHandle& handle) {
  std::vector<std::string> lines;
  killInto(handle, lines);
  os::logger::logLines(lines);
}

void ProcessRegistry::terminate(const CommandHandle& handle, std::chrono::milliseconds grace) {
  std::vector<std::string> lines;
  terminateInto(handle, grace, lines);
  os::logger::logLines(lines);
}

// The lines of a pass are logged once every signal is sent: with thousands
// of children, a write per line would hold the last signals back. They come
// out as they would one by one, and no child's end is told before them.
void ProcessRegistry::stopAllProcesses() {
  std::vector<std::string> lines;
  for (const auto& handle : processes_)
    if (handle->Process) killInto(*handle, lines);
  processes_.clear();
  os::logger::logLines(lines);
}

void ProcessRegistry::terminateAllProcesses(std::chrono::milliseconds grace) {
  std::vector<std::string> lines;
  for (const auto& handle : processes_)
    if (handle->Process) terminateInto(*handle, grace, lines);
  os::logger::logLines(lines);
}

void ProcessRegistry::killRemaining() {
  std::erase_if(processes_, [](const auto& handle) { return !handle->Process || handle->Process->reaped(); });
  stopAllProcesses();
}

void ProcessRegistry::killAllQuietly() noexcept {
  for (const auto& handle : processes_)
    if (handle->Process) (void)handle->Process->kill(SIGKILL);
}

}  // namespace ze::supervisor

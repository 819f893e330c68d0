#include "supervisor/process_registry.h"

#include "os/duration_text.h"
#include "os/logger.h"

#include <fmt/format.h>

#include <csignal>
#include <string>
#include <vector>

namespace ze::supervisor {

std::shared_ptr<CommandHandle> ProcessRegistry::add(std::string program) {
  auto handle = std::make_shared<CommandHandle>(CommandHandle{std::move(program), nullptr});
  processes.push_back(handle);
  return handle;
}

// The lines of a pass are logged once every signal is sent: with thousands
// of children, a write per line would hold the last signals back. They come
// out as they would one by one, and no child's end is told before them.
void ProcessRegistry::stopAllProcesses() {
  std::vector<std::string> lines;
  for (const auto& handle : processes) {
    if (!handle->Process) continue;
    const os::Child& child = *handle->Process;
    lines.push_back(fmt::format("Killing process with PID {}", child.pid()));
    if (auto killed = child.kill(SIGKILL); !killed)
      lines.push_back(fmt::format("Failed to kill process with PID {}: {}", child.pid(), killed.error().message()));
    else
      handle->Killed = true;
  }
  processes.clear();
  os::logger::logLines(lines);
}

void ProcessRegistry::terminateAllProcesses(std::chrono::milliseconds grace) {
  std::vector<std::string> lines;
  for (const auto& handle : processes) {
    if (!handle->Process) continue;
    const os::Child& child = *handle->Process;
    lines.push_back(fmt::format("Stopping process with PID {} (grace {})", child.pid(), os::describeDuration(grace)));
    if (auto stopped = child.kill(SIGTERM); !stopped)
      lines.push_back(fmt::format("Failed to stop process with PID {}: {}", child.pid(), stopped.error().message()));
  }
  os::logger::logLines(lines);
}

void ProcessRegistry::killRemaining() {
  std::erase_if(processes, [](const auto& handle) { return !handle->Process || handle->Process->reaped(); });
  stopAllProcesses();
}

void ProcessRegistry::killAllQuietly() noexcept {
  for (const auto& handle : processes)
    if (handle->Process) (void)handle->Process->kill(SIGKILL);
}

}  // namespace ze::supervisor

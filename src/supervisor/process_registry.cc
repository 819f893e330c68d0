#include "supervisor/process_registry.h"

#include "os/duration_text.h"
#include "os/logger.h"

#include <csignal>

namespace ze::supervisor {

std::shared_ptr<CommandHandle> ProcessRegistry::add(std::string program) {
  auto handle = std::make_shared<CommandHandle>(CommandHandle{std::move(program), nullptr});
  processes.push_back(handle);
  return handle;
}

void ProcessRegistry::kill(CommandHandle& handle) {
  const os::Child& child = *handle.Process;
  os::logger::logf("Killing process with PID {}", child.pid());
  if (auto killed = child.kill(SIGKILL); !killed)
    os::logger::logf("Failed to kill process with PID {}: {}", child.pid(), killed.error().message());
  else
    handle.Killed = true;
}

void ProcessRegistry::terminate(const CommandHandle& handle, std::chrono::milliseconds grace) {
  const os::Child& child = *handle.Process;
  os::logger::logf("Stopping process with PID {} (grace {})", child.pid(), os::describeDuration(grace));
  if (auto stopped = child.kill(SIGTERM); !stopped)
    os::logger::logf("Failed to stop process with PID {}: {}", child.pid(), stopped.error().message());
}

void ProcessRegistry::stopAllProcesses() {
  for (const auto& handle : processes)
    if (handle->Process) kill(*handle);
  processes.clear();
}

void ProcessRegistry::terminateAllProcesses(std::chrono::milliseconds grace) {
  for (const auto& handle : processes)
    if (handle->Process) terminate(*handle, grace);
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

#include "supervisor/process_registry.h"

#include "os/logger.h"

#include <signal.h>

namespace ze::supervisor {

std::shared_ptr<CommandHandle> ProcessRegistry::add(std::string program) {
  auto handle = std::make_shared<CommandHandle>(CommandHandle{std::move(program), nullptr});
  std::lock_guard lock(mu);
  processes.push_back(handle);
  return handle;
}

void ProcessRegistry::setProcess(CommandHandle& handle, std::shared_ptr<os::Child> process) {
  std::lock_guard lock(mu);
  handle.process = std::move(process);
}

std::vector<std::shared_ptr<os::Child>> ProcessRegistry::stopAllProcesses() {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<os::Child>> signalled;
  for (const auto& handle : processes) {
    if (!handle->process) continue;
    const os::Child& child = *handle->process;
    logger::logf("Killing process with PID {}", child.pid());
    if (auto killed = child.kill(SIGKILL); !killed)
      logger::logf("Failed to kill process with PID {}: {}", child.pid(), killed.error().message());
    signalled.push_back(handle->process);
  }
  processes.clear();
  return signalled;
}

}  // namespace ze::supervisor

#include "supervisor/process_registry.h"

#include "os/logger.h"

#include <signal.h>

namespace ze::supervisor {

std::shared_ptr<CommandHandle> ProcessRegistry::add(std::string program) {
  auto handle = std::make_shared<CommandHandle>(CommandHandle{std::move(program), nullptr});
  processes.push_back(handle);
  return handle;
}

void ProcessRegistry::stopAllProcesses() {
  for (const auto& handle : processes) {
    if (!handle->process) continue;
    const os::Child& child = *handle->process;
    logger::logf("Killing process with PID {}", child.pid());
    if (auto killed = child.kill(SIGKILL); !killed)
      logger::logf("Failed to kill process with PID {}: {}", child.pid(), killed.error().message());
    else
      handle->killed = true;
  }
  processes.clear();
}

void ProcessRegistry::killAllQuietly() noexcept {
  for (const auto& handle : processes)
    if (handle->process) (void)handle->process->kill(SIGKILL);
}

}  // namespace ze::supervisor

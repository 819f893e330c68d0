// Every command handle a supervisor created, in registration order, guarded
// by one lock. A handle is registered before its start, so a start that
// fails leaves a handle without a process; the stop pass passes over those.
#pragma once

#include "os/process.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ze::supervisor {

struct CommandHandle {
  std::string program;
  std::shared_ptr<os::Child> process;  // set under the registry's lock once started
};

class ProcessRegistry {
 public:
  std::shared_ptr<CommandHandle> add(std::string program);
  // Publishes the started process of `handle`.
  void setProcess(CommandHandle& handle, std::shared_ptr<os::Child> process);
  // The stop pass: kills every started process, logging each, and empties
  // the registry. Gives the processes it signalled.
  std::vector<std::shared_ptr<os::Child>> stopAllProcesses();

 private:
  std::mutex mu;
  std::vector<std::shared_ptr<CommandHandle>> processes;
};

}  // namespace ze::supervisor

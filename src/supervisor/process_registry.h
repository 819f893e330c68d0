// Every command handle the launcher created, in registration order. A
// handle is registered before its start, so a start that fails leaves a
// handle without a process; the stop pass passes over those. Used from the
// loop's one thread only.
#pragma once

#include "os/process.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ze::supervisor {

struct CommandHandle {
  std::string Program;
  std::shared_ptr<os::Child> Process;  // once started
  bool Killed = false;                 // the stop pass's kill reached the process
};

class ProcessRegistry {
 public:
  std::shared_ptr<CommandHandle> add(std::string program);
  // The stop pass: kills every started process, logging each, and empties
  // the registry.
  void stopAllProcesses();
  // The start of a graceful stop pass: asks every started process to end
  // (SIGTERM), logging each with the time it is given. The registry keeps
  // its handles for killRemaining().
  void terminateAllProcesses(std::chrono::milliseconds grace);
  // The end of the grace: the stop pass for the processes still running;
  // those that ended meanwhile are passed over. Empties the registry.
  void killRemaining();
  // Kills every started process without a word: for when even logging may
  // fail.
  void killAllQuietly() noexcept;

  // The stop pass's two steps for one process, logged as for all of them:
  // SIGTERM with the grace it is given, and SIGKILL.
  static void terminate(const CommandHandle& handle, std::chrono::milliseconds grace);
  static void kill(CommandHandle& handle);

 private:
  std::vector<std::shared_ptr<CommandHandle>> processes_;
};

}  // namespace ze::supervisor

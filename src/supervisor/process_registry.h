// Every command handle the launcher created, in registration order. A
// handle is registered before its start, so a start that fails leaves a
// handle without a process; the stop pass passes over those. Used from the
// loop's one thread only.
//
// Given an offload, a pass's signals are sent from its thread while the loop
// collects the ends they bring. What a pass logs is decided before the
// first is sent, from whether each process has been reaped, so its lines
// come out as they would one by one, before any end they cause is told.
// A send that then fails for any other reason is logged by
// logLateFailures().
#pragma once

#include "os/offload.h"
#include "os/process.h"

#include <chrono>
#include <memory>
#include <mutex>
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
  // Without an offload, every signal is sent before a pass returns.
  explicit ProcessRegistry(os::Offload* offload = nullptr) : offload_(offload) {}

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
  // Logs the sends of the passes so far that failed on the offload's thread.
  void logLateFailures();

  // The stop pass's two steps for one process, logged as for all of them:
  // SIGTERM with the grace it is given, and SIGKILL.
  static void terminate(const CommandHandle& handle, std::chrono::milliseconds grace);
  static void kill(CommandHandle& handle);

 private:
  struct LateFailures {
    std::mutex Mutex;
    std::vector<std::string> Lines;
  };

  // Sends `signal` (SIGTERM or SIGKILL) to each of `targets`, in order.
  void sendAll(std::vector<std::shared_ptr<const os::Child>> targets, int signal);

  os::Offload* offload_;
  std::vector<std::shared_ptr<CommandHandle>> processes_;
  std::shared_ptr<LateFailures> late_ = std::make_shared<LateFailures>();
};

}  // namespace ze::supervisor

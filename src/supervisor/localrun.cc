#include "supervisor/localrun.h"

#include "os/logger.h"
#include "os/termination_signals.h"
#include "supervisor/launcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace ze::supervisor {

namespace {

constexpr auto killGrace = std::chrono::seconds(2);
const std::string folderPath = "bin";

// SIGKILL takes effect asynchronously: wait (briefly) until every signalled
// process is gone, and reap it, so none outlives the tool's exit, not even as
// a zombie.
void awaitEnd(const std::vector<std::shared_ptr<os::Child>>& killed) {
  auto deadline = std::chrono::steady_clock::now() + killGrace;
  for (const auto& child : killed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{child->pidfd(), POLLIN, 0};
    if (left.count() > 0 && ::poll(&fd, 1, static_cast<int>(left.count())) == 1) (void)child->tryWait();
  }
}

// Waits for the first termination signal, then stops everything and ends the
// tool. A stop request (the run ended by itself) ends the watch instead.
void watchSignals(const os::TerminationSignals& signals, int stopFd, RunContext& run) {
  if (signals.wait(stopFd) == 0) return;
  logger::log("Received termination signal. Stopping all processes...");
  run.ctx.cancel();
  awaitEnd(run.registry.stopAllProcesses());
  std::_Exit(0);
}

}  // namespace

void localrun() {
  os::TerminationSignals signals;
  RunContext run;
  walkFolder(folderPath, run);

  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  std::thread watcher([&] { watchSignals(signals, stop.get(), run); });

  run.wg.wait();
  logger::log("All processes stopped.");
  std::uint64_t one = 1;
  (void)!::write(stop.get(), &one, sizeof one);
  watcher.join();
  for (auto& supervisor : run.supervisors) supervisor.join();
}

}  // namespace ze::supervisor

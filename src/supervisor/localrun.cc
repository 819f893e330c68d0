#include "supervisor/localrun.h"

#include "os/logger.h"
#include "os/termination_signals.h"
#include "supervisor/launcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

namespace ze::supervisor {

namespace {

constexpr auto killGrace = std::chrono::seconds(2);
const std::string folderPath = "bin";

// SIGKILL takes effect asynchronously: wait (briefly) until every signalled
// process is gone, and reap it, so none outlives the tool's exit, not even as
// a zombie.
void awaitEnd(const std::vector<std::shared_ptr<os::Child>>& killed, std::chrono::steady_clock::time_point deadline) {
  for (const auto& child : killed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{child->pidfd(), POLLIN, 0};
    if (left.count() > 0 && ::poll(&fd, 1, static_cast<int>(left.count())) == 1) (void)child->tryWait();
  }
}

// Reaps orphans as they end until the first termination signal, then stops
// everything and ends the tool. A stop request (the run ended by itself) ends
// the watch instead.
void watchSignals(const os::TerminationSignals& signals, int stopFd, RunContext& run) {
  int signal = 0;
  while ((signal = signals.wait(stopFd)) == SIGCHLD) run.reaper.reapEnded();
  if (signal == 0) return;
  logger::log("Received termination signal. Stopping all processes...");
  run.ctx.cancel();
  auto deadline = std::chrono::steady_clock::now() + killGrace;
  awaitEnd(run.registry.stopAllProcesses(), deadline);
  run.reaper.killAll(deadline);
  std::_Exit(0);
}

}  // namespace

void localrun() {
  // The supervisor's own descriptors come first: the children may use up
  // every one that is left.
  std::unique_ptr<os::TerminationSignals> signals;
  std::unique_ptr<RunContext> run;
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  try {
    if (!stop) throw std::runtime_error("eventfd: " + errnoText(errno));
    signals = std::make_unique<os::TerminationSignals>();
    run = std::make_unique<RunContext>();
  } catch (const std::runtime_error& e) {
    logger::log(e.what());
    std::exit(1);
  }
  walkFolder(folderPath, *run);
  std::thread watcher([&] { watchSignals(*signals, stop.get(), *run); });

  run->watch.run();
  // On the signal path the watcher ends the tool; the children it had
  // killed, ending early, must not make this look like a normal end.
  if (run->ctx.cancelled()) watcher.join();
  logger::log("All processes stopped.");
  std::uint64_t one = 1;
  (void)!::write(stop.get(), &one, sizeof one);
  watcher.join();
}

}  // namespace ze::supervisor

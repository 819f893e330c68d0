#include "supervisor/process_registry.h"

#include "os/logger.h"
#include "os/text/duration_text.h"

#include <fmt/format.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

namespace ze::supervisor {

std::shared_ptr<CommandHandle> ProcessRegistry::add(std::string program) {
  auto handle = std::make_shared<CommandHandle>(CommandHandle{std::move(program), nullptr});
  processes_.push_back(handle);
  return handle;
}

namespace {

constexpr std::string_view alreadyFinished = "os: process already finished";
// A pass of fewer signals is sent before it returns, unless the offload's
// thread runs already: starting it would cost more than the sends.
constexpr size_t offloadedPass = 32;

std::string failureLine(int signal, pid_t pid, std::string_view why) {
  if (signal == SIGKILL) return fmt::format("Failed to kill process with PID {}: {}", pid, why);
  return fmt::format("Failed to stop process with PID {}: {}", pid, why);
}

// One process's part of a pass: its line, and whether a signal is to be
// sent. A process reaped already has nothing to reach.
bool announce(const os::Child& child, std::string line, int signal, std::vector<std::string>& lines) {
  lines.push_back(std::move(line));
  if (!child.reaped()) return true;
  lines.push_back(failureLine(signal, child.pid(), alreadyFinished));
  return false;
}

}  // namespace

void ProcessRegistry::kill(CommandHandle& handle) {
  const os::Child& child = *handle.Process;
  os::logger::logf("Killing process with PID {}", child.pid());
  if (auto killed = child.kill(SIGKILL); !killed)
    os::logger::log(failureLine(SIGKILL, child.pid(), killed.error().message()));
  else
    handle.Killed = true;
}

void ProcessRegistry::terminate(const CommandHandle& handle, std::chrono::milliseconds grace) {
  const os::Child& child = *handle.Process;
  os::logger::logf("Stopping process with PID {} (grace {})", child.pid(), os::describeDuration(grace));
  if (auto stopped = child.kill(SIGTERM); !stopped)
    os::logger::log(failureLine(SIGTERM, child.pid(), stopped.error().message()));
}

// The lines of a pass are logged before its signals are sent: with
// thousands of children, a write per line would hold the last signals back.
// A process still running when the pass begins counts as reached by the
// kill: if it ends before its signal, the end is told as one the kill caused,
// as it would be had the signal reached it as a zombie.
void ProcessRegistry::stopAllProcesses() {
  std::vector<std::string> lines;
  std::vector<std::shared_ptr<const os::Child>> targets;
  for (const auto& handle : processes_) {
    if (!handle->Process) continue;
    const os::Child& child = *handle->Process;
    if (!announce(child, fmt::format("Killing process with PID {}", child.pid()), SIGKILL, lines)) continue;
    handle->Killed = true;
    targets.push_back(handle->Process);
  }
  processes_.clear();
  os::logger::logLines(lines);
  sendAll(std::move(targets), SIGKILL);
}

void ProcessRegistry::terminateAllProcesses(std::chrono::milliseconds grace) {
  std::vector<std::string> lines;
  std::vector<std::shared_ptr<const os::Child>> targets;
  std::string graceText = os::describeDuration(grace);
  for (const auto& handle : processes_) {
    if (!handle->Process) continue;
    const os::Child& child = *handle->Process;
    if (announce(child, fmt::format("Stopping process with PID {} (grace {})", child.pid(), graceText), SIGTERM, lines))
      targets.push_back(handle->Process);
  }
  os::logger::logLines(lines);
  sendAll(std::move(targets), SIGTERM);
}

void ProcessRegistry::killRemaining() {
  std::erase_if(processes_, [](const auto& handle) { return !handle->Process || handle->Process->reaped(); });
  stopAllProcesses();
}

void ProcessRegistry::killAllQuietly() noexcept {
  for (const auto& handle : processes_)
    if (handle->Process) (void)handle->Process->kill(SIGKILL);
}

// A process reaped since its pass began was reached (see stopAllProcesses):
// only other failures are told.
void ProcessRegistry::sendAll(std::vector<std::shared_ptr<const os::Child>> targets, int signal) {
  bool offloaded = offload_ && (targets.size() >= offloadedPass || offload_->started());
  auto send = [targets = std::move(targets), signal, late = late_] {
    std::vector<std::string> failures;
    for (const auto& child : targets)
      if (auto sent = child->kill(signal); !sent && sent.error().message() != alreadyFinished)
        failures.push_back(failureLine(signal, child->pid(), sent.error().message()));
    if (failures.empty()) return;
    std::lock_guard lock(late->Mutex);
    late->Lines.insert(late->Lines.end(), failures.begin(), failures.end());
  };
  if (offloaded)
    offload_->run(std::move(send));
  else
    send();
  logLateFailures();
}

void ProcessRegistry::logLateFailures() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(late_->Mutex);
    lines.swap(late_->Lines);
  }
  os::logger::logLines(lines);
}

}  // namespace ze::supervisor

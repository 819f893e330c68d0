#include "supervisor/orphan_reaper.h"

#include "os/child_processes.h"
#include "os/logger.h"

#include <algorithm>
#include <mutex>

namespace ze::supervisor {

OrphanReaper::OrphanReaper() {
  // Without it orphans go to init as before; the tool still works.
  if (auto made = os::becomeChildSubreaper(); !made) logger::log(made.error().message());
}

void OrphanReaper::forget(pid_t pid) {
  std::lock_guard lock(supervisedMutex_);
  supervised_.erase(pid);
}

bool OrphanReaper::isSupervised(pid_t pid) {
  std::lock_guard lock(supervisedMutex_);
  return supervised_.count(pid) != 0;
}

void OrphanReaper::reapEnded() {
  std::unique_lock scan(scanMutex_);
  for (pid_t pid : os::listChildren())
    if (!isSupervised(pid)) os::reapIfEnded(pid);
}

void OrphanReaper::killAll(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock scan(scanMutex_);
  // Usually the services' children are all reaped by now and no orphan is
  // left: then the scan of /proc is not needed.
  while (os::hasChildren() && std::chrono::steady_clock::now() < deadline) {
    bool found = false;
    for (pid_t pid : os::listChildren()) {
      if (isSupervised(pid) || os::reapIfEnded(pid)) continue;
      found = true;
      logger::logf("Killing orphaned process with PID {}", pid);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (auto killed = os::killAndReap(pid, std::max(left, std::chrono::milliseconds(0))); !killed)
        logger::logf("Failed to kill orphaned process with PID {}: {}", pid, killed.error().message());
    }
    if (!found) return;
  }
}

}  // namespace ze::supervisor

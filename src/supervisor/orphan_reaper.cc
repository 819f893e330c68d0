#include "supervisor/orphan_reaper.h"

#include "os/child_processes.h"
#include "os/logger.h"
#include "os/text/duration_text.h"
#include "os/unique_fd.h"

#include <poll.h>
#include <csignal>

#include <algorithm>
#include <utility>
#include <vector>

namespace ze::supervisor {

namespace {

// How many PIDs after an ended orphan are looked at for its successor.
constexpr int successorWindow = 256;

}  // namespace

OrphanReaper::OrphanReaper() {
  // Without it orphans go to init as before; the tool still works.
  if (auto made = os::becomeChildSubreaper(); !made) os::logger::log(made.error().message());
  // Usually there are none, and then /proc need not be read.
  if (os::hasChildren())
    for (pid_t pid : os::listChildren()) inherited_.insert(pid);
}

void OrphanReaper::reapEnded() {
  if (scanDue_ && Clock::now() >= *scanDue_) scan();
  // The system names an ended child without a scan; a supervised or an
  // inherited one hides the others behind it, and then only a scan tells.
  while (auto ended = os::endedChild()) {
    if (!isOrphan(*ended)) {
      scan();
      return;
    }
    if (!os::reapIfEnded(*ended)) return;
  }
}

void OrphanReaper::scan() {
  auto now = Clock::now();
  if (lastScan_ && now < *lastScan_ + scanInterval) {
    scanDue_ = *lastScan_ + scanInterval;
    return;
  }
  lastScan_ = now;
  scanDue_.reset();
  os::forEachChild([&](pid_t pid) {
    if (isOrphan(pid)) os::reapIfEnded(pid);
  });
}

void OrphanReaper::terminateAll(std::chrono::milliseconds grace) {
  if (!os::hasChildren()) return;
  // An orphan is our child until reaped, so its PID cannot be another's.
  os::forEachChild([&](pid_t pid) {
    if (!isOrphan(pid) || os::reapIfEnded(pid)) return;
    os::logger::logf("Stopping orphaned process with PID {} (grace {})", pid, os::describeDuration(grace));
    (void)::kill(pid, SIGTERM);
  });
}

void OrphanReaper::killAll(Clock::time_point deadline) {
  // The killed orphans, and those already ending, until they are reaped.
  std::vector<std::pair<pid_t, os::UniqueFd>> awaited;
  std::set<pid_t> seen;
  // Without inherited children, any child left is an orphan: the system
  // says whether one is left without a scan, and a scan that misses one (a
  // process that forks a successor and ends, over and over, moves on while
  // /proc is read) is simply made again.
  auto mayBeLeft = [&](bool foundNew) { return inherited_.empty() ? os::hasChildren() : foundNew; };
  bool foundNew = true;
  // Each orphan is stopped as soon as it is found, before it can fork a
  // successor; one whose parent died meanwhile shows in a later look.
  auto stop = [&](pid_t pid) {
    if (!isOrphan(pid) || os::reapIfEnded(pid) || seen.contains(pid)) return;
    seen.insert(pid);
    foundNew = true;
    // One that gave up its output as it ended is waited for, not killed.
    if (auto ending = os::endingChild(pid)) {
      awaited.emplace_back(pid, std::move(*ending));
      return;
    }
    os::logger::logf("Killing orphaned process with PID {}", pid);
    if (auto pidfd = os::stopAndKill(pid); pidfd)
      awaited.emplace_back(pid, std::move(*pidfd));
    else
      os::logger::logf("Failed to kill orphaned process with PID {}: {}", pid, pidfd.error().message());
  };
  while (mayBeLeft(foundNew) && Clock::now() < deadline) {
    foundNew = false;
    // A worker that forks a successor and ends lives shorter than a scan of
    // a busy /proc: its successor is looked for among the PIDs given out
    // right after the last orphan that ended, which is reaped meanwhile.
    std::optional<pid_t> lastEnded;
    while (auto ended = os::endedChild()) {
      if (!isOrphan(*ended) || !os::reapIfEnded(*ended)) break;
      lastEnded = ended;
    }
    if (lastEnded) os::forEachChildAmong(*lastEnded + 1, successorWindow, stop);
    os::forEachChild(stop);
    reapAwaited(awaited, foundNew ? Clock::now() : deadline);
  }
  reapAwaited(awaited, deadline);
  scanDue_.reset();
}

// Reaps the awaited orphans that have ended, waiting for them until `until`.
void OrphanReaper::reapAwaited(std::vector<std::pair<pid_t, os::UniqueFd>>& awaited, Clock::time_point until) {
  std::erase_if(awaited, [&](auto& entry) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd ended{entry.second.get(), POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(std::max<long>(left.count(), 0))) == 1 && os::reapIfEnded(entry.first);
  });
}

}  // namespace ze::supervisor

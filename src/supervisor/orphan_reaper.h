// Descendants that outlive the service that started them. The tool is a
// child subreaper, so such orphans become its children: they are reaped as
// they end, and killed at the end of the run, so that no worker keeps
// running (and holding its ports) after its service is gone.
//
// Only descendants of the started services are touched: the supervised
// children themselves are reaped through their pidfds by the child watch,
// and the children the tool already had when the run began (a process
// started before an exec into the tool) are left alone.
#pragma once

#include "os/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace ze::supervisor {

class OrphanReaper {
 public:
  using Clock = std::chrono::steady_clock;
  // Reading /proc costs a few milliseconds on a busy machine: a service that
  // forks and ends workers all the time must not make it a loop.
  static constexpr auto scanInterval = std::chrono::milliseconds(100);

  // Makes the tool a child subreaper and notes the children it already has.
  OrphanReaper();

  void supervise(pid_t pid) { supervised_.insert(pid); }
  // After the child watch has reaped it.
  void forget(pid_t pid) { supervised_.erase(pid); }

  // Reaps the orphans that have ended. When that takes a scan of /proc and
  // one was made less than scanInterval ago, the scan waits: see scanDue().
  void reapEnded();
  // When a scan that had to wait is due.
  std::optional<Clock::time_point> scanDue() const { return scanDue_; }

  // Stops and kills every orphan, logging each, and goes on with those
  // re-parented meanwhile until a scan finds none it has not killed; then
  // reaps them as they end, until `deadline`.
  void killAll(Clock::time_point deadline);
  // Asks every orphan to end (SIGTERM), logging each, at the start of a
  // graceful stop; killAll() follows.
  void terminateAll(std::chrono::milliseconds grace);

 private:
  bool isOrphan(pid_t pid) const { return !supervised_.contains(pid) && !inherited_.contains(pid); }
  void scan();
  void reapAwaited(std::vector<std::pair<pid_t, os::UniqueFd>>& awaited, Clock::time_point until);

  std::set<pid_t> supervised_;
  std::set<pid_t> inherited_;
  std::optional<Clock::time_point> lastScan_;
  std::optional<Clock::time_point> scanDue_;
};

}  // namespace ze::supervisor

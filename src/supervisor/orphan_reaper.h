// Descendants that outlive the service that started them. The tool is a
// child subreaper, so such orphans become its children: they are reaped as
// they end, and killed with the services on the stop pass, so that no worker
// keeps running (and holding its ports) after its service is gone.
//
// The supervised children are reaped through their pidfds by the child
// watch, which reports their ends; the reaper must never take one of those. So every start is tracked:
// its PID is known as supervised before any scan can see it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <shared_mutex>

namespace ze::supervisor {

class OrphanReaper {
 public:
  // Makes the tool a child subreaper.
  OrphanReaper();

  // Runs `start`, which gives a started child (or null), and records its PID
  // as supervised before any scan can run.
  template <typename F>
  auto track(F&& start) {
    std::shared_lock scanGate(scanMutex_);
    auto child = start();
    if (child) {
      std::lock_guard lock(supervisedMutex_);
      supervised_.insert(child->pid());
    }
    return child;
  }

  // After a supervisor has reaped its child.
  void forget(pid_t pid);

  // Reaps every orphan that has ended.
  void reapEnded();

  // Kills every orphan, logging each, and goes on with those re-parented
  // meanwhile, until none is left or `deadline` has passed.
  void killAll(std::chrono::steady_clock::time_point deadline);

 private:
  bool isSupervised(pid_t pid);

  std::shared_mutex scanMutex_;  // starts share it, scans take it alone
  std::mutex supervisedMutex_;
  std::set<pid_t> supervised_;
};

}  // namespace ze::supervisor

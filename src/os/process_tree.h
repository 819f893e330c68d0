// The descendants of a process, from a snapshot of every process's parent
// in /proc. The snapshot is read once and asked many times: reading it
// takes a look at each process on the machine.
#pragma once

#include <sys/types.h>

#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace ze::os {

class ProcessTree {
 public:
  // At most `maxProcesses` of /proc's processes are read; the rest are
  // left out.
  static constexpr size_t maxProcesses = 1 << 17;

  static ProcessTree read();
  // For tests: a tree of the given (child, parent) pairs.
  explicit ProcessTree(const std::vector<std::pair<pid_t, pid_t>>& parents);

  // Every process below `root`, children before grandchildren; `root`
  // itself is not among them. A loop in the snapshot (a PID reused while
  // it was read) is followed once.
  std::vector<pid_t> descendantsOf(pid_t root) const;

 private:
  ProcessTree() = default;
  std::multimap<pid_t, pid_t> children_;  // parent -> child
};

// The parent PID from the text of /proc/PID/stat ("pid (comm) state ppid
// ..."); -1 when the text is not such.
pid_t parentFromStatText(std::string_view stat);

}  // namespace ze::os

/*
 * Takes a snapshot of who is whose parent from /proc and walks it downwards. read() goes through
 * the numeric entries of /proc, takes the parent from each one's stat text and stores the pair
 * keyed by parent. descendantsOf() works on that stored map alone, so processes started later are
 * not seen by it.
 */
#include "os/process_tree.h"

#include "os/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>

namespace ze::os {

namespace {

// /proc/PID/stat is a line of a few hundred bytes; what matters is at its
// start, after the command name of at most 64 bytes.
constexpr size_t statBytes = 512;

// The whole name has to be a positive number: "12ab" stops from_chars at the 'a' and is rejected,
// as are "self" and numbers too large for pid_t.
std::optional<pid_t> pidFromName(const char* name) {
  pid_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [last, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || last != end || pid <= 0) return std::nullopt;
  return pid;
}

// A process may end between readdir and this open or read; that gives -1, and read() leaves it
// out.
pid_t parentOf(int procFd, const char* pid) {
  std::array<char, 64> path{};
  std::snprintf(path.data(), path.size(), "%s/stat", pid);
  UniqueFd fd(::openat(procFd, path.data(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  std::array<char, statBytes> buffer{};
  ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  return n > 0 ? parentFromStatText(std::string_view(buffer.data(), static_cast<size_t>(n))) : -1;
}

}  // namespace

pid_t parentFromStatText(std::string_view stat) {
  // The command name may hold blanks and parentheses: the fields go on
  // after its last ')'.
  size_t close = stat.rfind(')');
  // In "7 (a b) S 42 1" the last ')' is at index 6 and the parent starts at 10, which gives 42.
  if (close == std::string_view::npos || close + 4 >= stat.size()) return -1;
  std::string_view rest = stat.substr(close + 4);  // past ") S "
  pid_t parent = -1;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (ec != std::errc() || end == rest.data()) return -1;
  return parent;
}

ProcessTree ProcessTree::read() {
  ProcessTree tree;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return tree;
  size_t read = 0;
  while (dirent* entry = ::readdir(proc.get())) {
    auto pid = pidFromName(entry->d_name);
    if (!pid) continue;
    if (++read > maxProcesses) break;
    pid_t parent = parentOf(::dirfd(proc.get()), entry->d_name);
    // A parent of 0, as PID 1 has, and the -1 of a failed read add no entry.
    if (parent > 0) tree.children_.emplace(parent, *pid);
  }
  return tree;
}

ProcessTree::ProcessTree(const std::vector<std::pair<pid_t, pid_t>>& parents) {
  for (auto [child, parent] : parents) children_.emplace(parent, child);
}

std::vector<pid_t> ProcessTree::descendantsOf(pid_t root) const {
  std::vector<pid_t> found;
  std::set<pid_t> seen{root};
  std::deque<pid_t> next{root};
  while (!next.empty()) {
    auto [first, last] = children_.equal_range(next.front());
    next.pop_front();
    for (auto child = first; child != last; ++child) {
      // With root marked as seen from the start, a loop leading back to it cannot put it in the
      // result, and as no PID is queued twice the walk ends.
      if (!seen.insert(child->second).second) continue;
      found.push_back(child->second);
      next.push_back(child->second);
    }
  }
  return found;
}

}  // namespace ze::os

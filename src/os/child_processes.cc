#include "os/child_processes.h"

#include "os/pidfd.h"
#include "os/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ze::os {

namespace {

// The parent PID from the text of /proc/PID/stat: "pid (comm) state ppid ...";
// comm may hold blanks and parentheses, so parse after the last ')'.
pid_t parentFromStat(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 >= stat.size()) return -1;
  std::string_view rest = stat.substr(close + 4);  // past ") S "
  pid_t parent = -1;
  std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  return parent;
}

// Field `index` of /proc/PID/stat counted from the state (0) after the
// command name: 6 is the flags, 17 the number of threads.
std::optional<unsigned long> statField(std::string_view stat, int index) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  for (int field = 0;; ++field) {
    size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    size_t end = std::min(rest.find(' '), rest.size());
    if (field == index) {
      unsigned long value = 0;
      auto [last, ec] = std::from_chars(rest.data(), rest.data() + end, value);
      if (ec != std::errc() || last != rest.data() + end) return std::nullopt;
      return value;
    }
    rest.remove_prefix(end);
  }
}

// The text of /proc/PID/stat, into `buffer`; empty when it cannot be read.
std::string_view readStat(const char* pid, std::array<char, 512>& buffer) {
  std::array<char, 64> path{};
  std::snprintf(path.data(), path.size(), "/proc/%s/stat", pid);
  int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  return n > 0 ? std::string_view(buffer.data(), static_cast<size_t>(n)) : std::string_view();
}

pid_t parentOf(const char* pid) {
  std::array<char, 512> buffer{};
  std::string_view stat = readStat(pid, buffer);
  return stat.empty() ? -1 : parentFromStat(stat);
}

// Every process on the machine whose parent is this one, from its stat file.
void scanAllProcesses(const std::function<void(pid_t)>& found) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    if (ec != std::errc() || *end != '\0') continue;
    if (parentOf(name) == self) found(pid);
  }
  ::closedir(proc);
}

// /proc/self/task/TID/children lists the children of each of our threads;
// only kernels built with CONFIG_PROC_CHILDREN have it.
bool childrenFilesExist() {
  static const bool exist = ::access(fmt::format("/proc/self/task/{}/children", ::getpid()).c_str(), R_OK) == 0;
  return exist;
}

// The PIDs of one children file ("12 345 6789 "), read whole before any is
// acted on: the kernel reads it by position, so a child reaped meanwhile
// would hide the one after it.
void readChildrenFile(const std::string& path, std::vector<pid_t>& pids) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  std::array<char, 4096> buffer{};
  pid_t number = 0;
  bool inNumber = false;
  while (true) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (char c : std::string_view(buffer.data(), static_cast<size_t>(n))) {
      if (c >= '0' && c <= '9' && number < std::numeric_limits<pid_t>::max() / 10) {
        number = number * 10 + (c - '0');
        inNumber = true;
      } else if (inNumber) {
        pids.push_back(number);
        number = 0;
        inNumber = false;
      }
    }
  }
  if (inNumber) pids.push_back(number);
}

// Our children from the children file of each of our threads: an orphan
// handed to us goes to any one of them.
void listOwnChildren(const std::function<void(pid_t)>& found) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return;
  std::vector<pid_t> pids;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    pids.clear();
    readChildrenFile(fmt::format("/proc/self/task/{}/children", entry->d_name), pids);
    for (pid_t pid : pids) found(pid);
  }
  ::closedir(tasks);
}

}  // namespace

Status becomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return fail(Error::fromErrno(errno, "prctl", "subreaper"));
  return {};
}

std::vector<pid_t> listChildren() {
  std::vector<pid_t> children;
  forEachChild([&](pid_t pid) { children.push_back(pid); });
  return children;
}

void forEachChild(const std::function<void(pid_t)>& found) {
  if (childrenFilesExist())
    listOwnChildren(found);
  else
    scanAllProcesses(found);
}

void forEachChildAmong(pid_t first, int count, const std::function<void(pid_t)>& found) {
  pid_t self = ::getpid();
  for (pid_t pid = first; pid < first + count; ++pid)
    if (parentOf(std::to_string(pid).c_str()) == self) found(pid);
}

std::vector<pid_t> listDescendants(pid_t root) {
  std::multimap<pid_t, pid_t> childrenOf;
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    if (ec != std::errc() || *end != '\0') continue;
    if (pid_t parent = parentOf(name); parent > 0) childrenOf.emplace(parent, pid);
  }
  ::closedir(proc);
  std::vector<pid_t> found;
  std::vector<pid_t> open{root};
  while (!open.empty()) {
    pid_t parent = open.back();
    open.pop_back();
    auto [first, last] = childrenOf.equal_range(parent);
    for (auto child = first; child != last; ++child) {
      found.push_back(child->second);
      open.push_back(child->second);
    }
  }
  return found;
}

std::optional<pid_t> endedChild() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return std::nullopt;
  return info.si_pid;
}

Result<UniqueFd> stopAndKill(pid_t pid) {
  UniqueFd pidfd(pidfdOpen(pid));
  if (!pidfd) return fail(Error::fromErrno(errno));
  (void)pidfdSendSignal(pidfd.get(), SIGSTOP);
  if (pidfdSendSignal(pidfd.get(), SIGKILL) != 0) return fail(Error::fromErrno(errno));
  return pidfd;
}

bool statShowsEndingAlone(std::string_view stat) {
  constexpr unsigned long exiting = 0x4;  // PF_EXITING, include/linux/sched.h
  auto flags = statField(stat, 6);
  auto threads = statField(stat, 17);
  return flags && threads && (*flags & exiting) != 0 && *threads == 1;
}

std::optional<UniqueFd> endingChild(pid_t pid) {
  std::array<char, 512> buffer{};
  if (!statShowsEndingAlone(readStat(std::to_string(pid).c_str(), buffer))) return std::nullopt;
  UniqueFd pidfd(pidfdOpen(pid));
  if (!pidfd) return std::nullopt;
  return pidfd;
}

bool hasChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

bool reapIfEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid;
}

}  // namespace ze::os

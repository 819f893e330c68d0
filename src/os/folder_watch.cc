/*
 * Turns inotify's byte stream into a list of distinct names. create() sets up one watch on a
 * non-blocking descriptor, and takeChanges() drains it in at most maxReads reads; events left over
 * keep the descriptor readable for the next call.
 */
#include "os/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace ze::os {

namespace {

// Rounds of reads per call at most: a folder rewritten without a pause
// cannot hold the caller's loop.
constexpr int maxReads = 16;

}  // namespace

Result<FolderWatch> FolderWatch::create(const std::string& folder) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return fail(Error::fromErrno(errno, "inotify_init1", folder));
  if (::inotify_add_watch(fd.get(), folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0)
    return fail(Error::fromErrno(errno, "inotify_add_watch", folder));
  return FolderWatch(std::move(fd));
}

std::vector<std::string> FolderWatch::takeChanges() {
  std::vector<std::string> names;
  overflowed_ = false;
  alignas(inotify_event) std::array<char, 16 << 10> buffer;
  for (int round = 0; round < maxReads; ++round) {
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    // An empty queue ends the loop here, since IN_NONBLOCK makes read() fail with EAGAIN.
    if (n <= 0) break;
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      if ((event.mask & IN_Q_OVERFLOW) != 0) overflowed_ = true;
      if (event.len > 0 && at + sizeof event + event.len <= static_cast<size_t>(n)) {
        // event.len counts the NUL padding after the name, so the name is cut at its first NUL.
        std::string name(buffer.data() + at + sizeof event, ::strnlen(buffer.data() + at + sizeof event, event.len));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
      }
      // Records vary in length: a 16-byte header with a len of 16 moves `at` by 32.
      at += sizeof event + event.len;
    }
  }
  return names;
}

}  // namespace ze::os

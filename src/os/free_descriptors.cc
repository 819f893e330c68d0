#include "os/free_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <memory>
#include <string_view>

namespace ze::os {

namespace {

struct CloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

}  // namespace

std::optional<std::size_t> freeDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  std::unique_ptr<DIR, CloseFolder> folder(::opendir("/proc/self/fd"));
  if (!folder) return errno == EMFILE || errno == ENFILE ? std::optional<std::size_t>(0) : std::nullopt;
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  // The limit caps the numbers of new descriptors: those open at or above
  // it take nothing from what may still be opened.
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  const int own = ::dirfd(folder.get());
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(folder.get())) {
    std::size_t number = 0;
    std::string_view name = entry->d_name;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error == std::errc() && end == name.data() + name.size() && number < soft &&
        number != static_cast<std::size_t>(own))
      ++open;
  }
  return soft - std::min(open, soft);
}

// The table grows to hold the highest descriptor open and keeps its size
// when that one closes.
void reserveDescriptorTable(std::size_t count) {
  rlimit limit{};
  if (count == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  std::size_t highest = count - 1;
  if (limit.rlim_cur != RLIM_INFINITY) highest = std::min<std::size_t>(highest, limit.rlim_cur - 1);
  int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, static_cast<int>(std::min<std::size_t>(highest, INT_MAX)));
  if (fd >= 0) ::close(fd);
}

}  // namespace ze::os

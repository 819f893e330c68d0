/*
 * Both text writers push through writeAll(), which takes no lock itself; a callback run by
 * writeOutWith() may therefore call it, but would deadlock on writeOut(), as outMutex is not
 * recursive.
 */
#include "os/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace ze::os::console {

namespace {
std::mutex outMutex;
std::mutex errMutex;
}  // namespace

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void openClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: `fd` itself, the lower ones being open.
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // When the open for 0 failed, the one for 1 may receive 0, write-only; it is closed rather
    // than kept with the wrong access mode.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void writeOut(std::string_view text) {
  std::lock_guard lock(outMutex);
  writeAll(STDOUT_FILENO, text);
}

void writeOutWith(const std::function<void(int fd)>& write) {
  std::lock_guard lock(outMutex);
  write(STDOUT_FILENO);
}

void writeErr(std::string_view text) {
  std::lock_guard lock(errMutex);
  writeAll(STDERR_FILENO, text);
}

}  // namespace ze::os::console

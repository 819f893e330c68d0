#include "os/captured_output.h"

#include "os/console.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace ze::os {

namespace {

constexpr size_t chunkSize = 64 << 10;
// Room for a chatty child's pipe: sixteen default pipefuls.
constexpr int busyPipeSize = 1 << 20;

UniqueFd openSpillFile() {
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  return UniqueFd(::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

}  // namespace

// A read that fills the whole chunk found a full default-sized pipe: the
// child writes faster than it is read, and with a small pipe both sides wake
// each other for every 64 KiB. A larger pipe lets the child write on while
// the capture catches up (a child writing 1 GiB finishes about a third
// sooner). Tried once per stream; the system may refuse (a per-user cap on
// pipe memory), and the pipe then stays as it was.
void CapturedOutput::growPipe(int fd) {
  if (pipeGrown_) return;
  pipeGrown_ = true;
  (void)::fcntl(fd, F_SETPIPE_SZ, busyPipeSize);
}

Result<bool> CapturedOutput::readFrom(int fd) {
  char chunk[chunkSize];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      if (static_cast<size_t>(n) == sizeof chunk) growPipe(fd);
      if (auto ok = append(chunk, static_cast<size_t>(n)); !ok) return fail(ok.error());
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return fail(Error::fromErrno(errno, "read", "output"));
  }
}

Status CapturedOutput::append(const char* data, size_t length) {
  if (!spill_) {
    size_t room = memory_.size() < memoryLimit_ ? memoryLimit_ - memory_.size() : 0;
    size_t kept = std::min(room, length);
    memory_.append(data, kept);
    data += kept;
    length -= kept;
    if (length == 0) return {};
  }
  return spill(data, length);
}

Status CapturedOutput::spill(const char* data, size_t length) {
  if (!spill_) spill_ = openSpillFile();
  if (!spill_) {
    // No temporary file to be had: keep the bytes in memory rather than lose them.
    memory_.append(data, length);
    return {};
  }
  if (!console::writeAll(spill_.get(), std::string_view(data, length)))
    return fail(Error::fromErrno(errno, "write", "captured output"));
  spilled_ += length;
  return {};
}

// Copies the spill file from `offset` on through a buffer.
Status CapturedOutput::copySpill(int fd, off_t offset) const {
  char chunk[chunkSize];
  while (static_cast<size_t>(offset) < spilled_) {
    size_t want = std::min(sizeof chunk, spilled_ - static_cast<size_t>(offset));
    ssize_t n = ::pread(spill_.get(), chunk, want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::fromErrno(n < 0 ? errno : EIO, "read", "captured output"));
    if (!console::writeAll(fd, std::string_view(chunk, static_cast<size_t>(n))))
      return fail(Error::fromErrno(errno, "write", "output"));
    offset += n;
  }
  return {};
}

Status CapturedOutput::writeTo(int fd) const {
  if (!console::writeAll(fd, memory_)) return fail(Error::fromErrno(errno, "write", "output"));
  off_t offset = 0;
  while (static_cast<size_t>(offset) < spilled_) {
    ssize_t n = ::sendfile(fd, spill_.get(), &offset, spilled_ - static_cast<size_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // sendfile refuses some destinations, such as a file opened for
    // appending (standard output redirected with `>>`).
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) return copySpill(fd, offset);
    if (n <= 0) return fail(Error::fromErrno(n < 0 ? errno : EIO, "write", "output"));
  }
  return {};
}

}  // namespace ze::os

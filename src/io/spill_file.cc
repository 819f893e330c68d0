#include "io/spill_file.h"

#include "os/console.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace ze::io {

namespace console = os::console;

namespace {

constexpr size_t copyChunkSize = 64 << 10;

std::string temporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
}

}  // namespace

Status SpillFile::open() {
  if (fd_) return {};
  std::string folder = temporaryFolder();
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::fromErrno(errno, "create a temporary file in", folder));
  fd_ = std::move(fd);
  folder_ = std::move(folder);
  return {};
}

off_t SpillFile::reserve(size_t length) {
  off_t offset = end_;
  end_ += static_cast<off_t>(length);
  return offset;
}

SpillFile::Written SpillFile::write(off_t offset, std::string_view data) {
  Written written;
  while (written.Length < data.size()) {
    ssize_t n = ::pwrite(fd_.get(), data.data() + written.Length, data.size() - written.Length,
                         offset + static_cast<off_t>(written.Length));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written.Error = Error::fromErrno(n < 0 ? errno : ENOSPC, "write to a temporary file in", folder_);
      break;
    }
    written.Length += static_cast<size_t>(n);
  }
  return written;
}

Status SpillFile::copyThroughBuffer(int fd, off_t offset, size_t length) const {
  char chunk[copyChunkSize];
  const off_t end = offset + static_cast<off_t>(length);
  while (offset < end) {
    size_t want = std::min(sizeof chunk, static_cast<size_t>(end - offset));
    ssize_t n = ::pread(fd_.get(), chunk, want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::fromErrno(n < 0 ? errno : EIO, "read", "captured output"));
    if (!console::writeAll(fd, std::string_view(chunk, static_cast<size_t>(n))))
      return fail(Error::fromErrno(errno, "write", "output"));
    offset += n;
  }
  return {};
}

Status SpillFile::copyTo(int fd, off_t offset, size_t length) const {
  const off_t end = offset + static_cast<off_t>(length);
  while (offset < end) {
    ssize_t n = ::sendfile(fd, fd_.get(), &offset, static_cast<size_t>(end - offset));
    if (n < 0 && errno == EINTR) continue;
    // sendfile refuses some destinations, such as a file opened for
    // appending (standard output redirected with `>>`).
    if (n < 0 && (errno == EINVAL || errno == ENOSYS))
      return copyThroughBuffer(fd, offset, static_cast<size_t>(end - offset));
    if (n <= 0) return fail(Error::fromErrno(n < 0 ? errno : EIO, "write", "output"));
  }
  return {};
}

// Only whole pages are given back. A copy to a pipe lends the file's pages
// to the pipe until its reader takes them; punching part of a page would
// zero those bytes in place, under the reader, while a whole page leaves the
// file and stays the pipe's, unchanged. Where holes cannot be punched the
// space comes back when the tool ends.
void SpillFile::release(off_t offset, size_t length) {
  const off_t page = ::sysconf(_SC_PAGESIZE);
  off_t begin = (offset + page - 1) / page * page;
  off_t end = (offset + static_cast<off_t>(length)) / page * page;
  if (end > begin) (void)::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, begin, end - begin);
}

}  // namespace ze::io

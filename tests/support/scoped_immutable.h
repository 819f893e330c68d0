// An entry that not even root may remove, for as long as a test needs it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace ze::testing {

// Marks an entry immutable for one scope, so that not even root may remove
// it. ok() is false where the file system or our privileges do not allow it.
class ScopedImmutable {
 public:
  explicit ScopedImmutable(std::string path) : path_(std::move(path)) { ok_ = setFlag(true); }
  ScopedImmutable(const ScopedImmutable&) = delete;
  ScopedImmutable& operator=(const ScopedImmutable&) = delete;
  ~ScopedImmutable() {
    if (ok_ && !setFlag(false)) ADD_FAILURE() << "cannot clear the immutable flag of " << path_;
  }
  bool ok() const { return ok_; }

 private:
  bool setFlag(bool on) const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  std::string path_;
  bool ok_ = false;
};

}  // namespace ze::testing

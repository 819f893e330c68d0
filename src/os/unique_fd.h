// A move-only owner of a file descriptor.
#pragma once

#include "os/error.h"

#include <unistd.h>

#include <cerrno>

#include <utility>

namespace ze::os {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now and says whether that failed, which for a
  // written file can mean the data never reached it (a full disk over NFS).
  // The descriptor is let go either way: after a failed close(2) Linux has
  // released it already, and closing it again could close another's.
  Status close() {
    const int fd = release();
    if (fd < 0 || ::close(fd) == 0) return {};
    return fail(Error::fromErrno(errno));
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace ze::os

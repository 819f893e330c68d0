// A pipe owned by a test, and reading one of its ends to the end: the way
// the capture tests feed and read back a stream.
#pragma once

#include "os/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace ze::testing {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

inline std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace ze::testing

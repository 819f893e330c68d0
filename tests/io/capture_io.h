// How the capture tests feed a stream and read back what it kept: a pipe
// owned by the test, reading a descriptor to its end, and what writeTo
// delivers to a fresh file.
#pragma once

#include "io/captured_output.h"
#include "os/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace ze::testing {

struct Pipe {
  os::UniqueFd Read;
  os::UniqueFd Write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    Read.reset(fds[0]);
    Write.reset(fds[1]);
  }
};

inline std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

inline std::string written(const io::CapturedOutput& capture) {
  std::string name = (std::filesystem::temp_directory_path() / "ze-captured-XXXXXX").string();
  os::UniqueFd file(::mkstemp(name.data()));
  ::unlink(name.c_str());
  auto status = capture.writeTo(file.get());
  EXPECT_TRUE(status.has_value()) << status.error().message();
  ::lseek(file.get(), 0, SEEK_SET);
  return readAll(file.get());
}

}  // namespace ze::testing

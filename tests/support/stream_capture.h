// Captures what the test process and its children write to a standard
// stream.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace ze::testing {

// Points a standard stream (STDOUT_FILENO or STDERR_FILENO) at an unnamed
// temporary file, so that the test process and the children it starts write
// into one place, in the order the writes happen.
class StreamCapture {
 public:
  explicit StreamCapture(int stream) : stream_(stream) {
    std::fflush(nullptr);
    std::string name = (std::filesystem::temp_directory_path() / "ze-capture-XXXXXX").string();
    file_ = ::mkstemp(name.data());
    if (file_ >= 0) ::unlink(name.c_str());
    saved_ = ::dup(stream_);
    if (file_ < 0 || saved_ < 0 || ::dup2(file_, stream_) < 0) ADD_FAILURE() << "cannot capture descriptor " << stream_;
  }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  ~StreamCapture() {
    restore();
    if (file_ >= 0) ::close(file_);
  }

  // Puts the stream back and gives what was written meanwhile.
  std::string finish() {
    restore();
    return peek();
  }

  // What was written so far, the capture going on.
  std::string peek() const {
    std::string all;
    char buffer[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
      if (n <= 0) return all;
      all.append(buffer, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, stream_);
    ::close(saved_);
    saved_ = -1;
  }
  int stream_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace ze::testing

// Test helpers for code that touches process-wide state: a temporary folder
// removed with everything in it, and guards that put the working directory,
// an environment variable or a standard stream back when a test ends, also
// when an assertion returns early.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace ze::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ze-os-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    path_ = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Writes `content` to `path` and gives it `mode` (exactly, whatever the umask).
inline void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True when something, even a broken link, is at `path`.
inline bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string workingDirectory() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

class ScopedWorkingDirectory {
 public:
  ScopedWorkingDirectory() : saved_(workingDirectory()) {}
  explicit ScopedWorkingDirectory(const std::string& enter) : ScopedWorkingDirectory() {
    if (::chdir(enter.c_str()) != 0) ADD_FAILURE() << "cannot enter " << enter;
  }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
  ~ScopedWorkingDirectory() {
    if (::chdir(saved_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << saved_;
  }
  const std::string& saved() const { return saved_; }

 private:
  std::string saved_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    apply(value);
  }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;
  ~ScopedEnvVar() { apply(saved_); }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> saved_;
};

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

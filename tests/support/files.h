// Writing and reading the files a test sets up or checks, by absolute path
// (a TempFolder's `folder / "relative"`).
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace ze::testing {

// Writes `content` to `path`, making the folders on the way, and gives it
// `mode` exactly, whatever the umask. Returns `path`.
inline std::string writeFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
  }
  if (::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "cannot chmod " << path;
  return path;
}

// Writes an executable "#!/bin/sh" script running `body`.
inline std::string writeScript(const std::string& path, std::string_view body) {
  return writeFile(path, fmt::format("#!/bin/sh\n{}\n", body), 0755);
}

inline void makeFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) ADD_FAILURE() << "cannot make " << path << ": " << error.message();
}

// Copies `from` to `to` (making its folders) and gives the copy `mode`.
inline void copyFile(const std::string& from, const std::string& to, mode_t mode) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(fs::path(to).parent_path(), error);
  if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, error))
    ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << error.message();
  if (::chmod(to.c_str(), mode) != 0) ADD_FAILURE() << "cannot chmod " << to;
}

// The whole content of the file at `path`; nullopt when it cannot be read,
// also midway: /proc/PID/ files of a process that ends meanwhile fail their
// read (a filebuf would throw there).
inline std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, sizeof chunk)) != 0) {
    if (n > 0)
      text.append(chunk, static_cast<size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

// The permission bits of the file at `path` (a failed stat fails the test).
inline mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// True when something, even a broken link, is at `path`.
inline bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace ze::testing

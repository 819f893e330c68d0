/*
 * Resolves the running executable's folder through /proc, and replaces the process image through
 * execv, handing failures back as errors.
 */
#include "os/program_exec.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string_view>

namespace ze::os {

Result<std::string> ownExecutableFolder() {
  std::array<char, PATH_MAX> path{};
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink cuts a long target silently, so a completely filled buffer counts as ENAMETOOLONG.
  if (n <= 0 || static_cast<size_t>(n) == path.size())
    return fail(Error::fromErrno(n <= 0 ? errno : ENAMETOOLONG, "readlink", "/proc/self/exe"));
  std::string_view exe(path.data(), static_cast<size_t>(n));
  // At least one character stays: "/tool" gives "/", not an empty string.
  return std::string(exe.substr(0, std::max<size_t>(exe.rfind('/'), 1)));
}

Error execProgram(const std::string& path, const std::vector<std::string>& args) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  std::string name = path.substr(path.rfind('/') + 1);
  std::vector<char*> argv;
  argv.push_back(name.data());
  std::vector<std::string> copies(args);
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  return Error::fromErrno(errno, "exec", path);
}

}  // namespace ze::os

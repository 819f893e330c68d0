/*
 * Resolves a program name to a path that can be executed. lookPath() tests a name with a slash
 * directly and tries a bare one in the PATH folders until checkExecutable() returns 0; its
 * failures are worded by lookupError().
 */
#include "os/program_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ze::os {

namespace {

// 0 when `path` is an executable file that is not a folder, else an errno.
int checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) == 0) return EACCES;
  // eaccess tests with the effective user and group IDs, the ones exec goes by, whereas access
  // would take the real ones.
  return ::eaccess(path.c_str(), X_OK) == 0 ? 0 : errno;
}

Error lookupError(std::string_view name, std::string_view reason) {
  return Error(fmt::format("exec: \"{}\": {}", name, reason));
}

}  // namespace

Result<std::string> lookPath(std::string_view name, std::optional<std::string_view> pathEnv) {
  std::string program(name);
  if (name.find('/') != std::string_view::npos) {
    if (int err = checkExecutable(program); err != 0)
      return fail(lookupError(name, Error::fromErrno(err, "stat", name).message()));
    return program;
  }
  if (!name.empty() && pathEnv && !pathEnv->empty()) {
    std::string_view rest = *pathEnv;
    while (true) {
      size_t colon = rest.find(':');
      // At the last element colon is npos and substr takes all that is left. A PATH of "/bin:"
      // gives "/bin" and then an empty element.
      std::string_view folder = rest.substr(0, colon);
      if (folder.empty()) folder = ".";
      std::string candidate = fmt::format("{}/{}", folder, name);
      // The reason a candidate fails is dropped, so a file without execute permission does not
      // stop the search.
      if (checkExecutable(candidate) == 0) {
        if (folder.front() != '/')
          return fail(lookupError(name, "cannot run executable found relative to current directory"));
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return fail(lookupError(name, "executable file not found in $PATH"));
}

Result<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return lookPath(name, path ? std::optional<std::string_view>(path) : std::nullopt);
}

}  // namespace ze::os

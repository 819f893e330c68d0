#include "os/file_system.h"

#include "os/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

namespace ze::os {

namespace {

// Keeps the first failure of a removal that goes on past failures.
struct FirstFailure {
  std::optional<Error> error;
  void note(int code, const std::string& path) {
    if (!error && code != ENOENT) error = Error::fromErrno(code, "unlinkat", path);
  }
  void noteError(const Error& e) {
    if (!error) error = e;
  }
};

// The entries of the folder open as `dirFd`, or the errno of a failed read.
Result<std::vector<std::string>> entryNames(int dirFd, const std::string& path) {
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);  // closedir() closes its own descriptor
  DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!dir) {
    int saved = errno;
    if (copy >= 0) ::close(copy);
    return fail(Error::fromErrno(saved, "open", path));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int saved = errno;
  ::closedir(dir);
  if (saved != 0) return fail(Error::fromErrno(saved, "readdirent", path));
  return names;
}

// Removes `name` inside the folder `parentFd`; `path` is only for messages.
void removeEntry(int parentFd, const std::string& name, const std::string& path, FirstFailure& failure) {
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  // EISDIR: a folder, emptied first. EPERM or EACCES: the parent does not let
  // this entry go, but if it is a folder its own entries may still be removable.
  int unlinkError = errno;
  if (unlinkError != EISDIR && unlinkError != EPERM && unlinkError != EACCES) {
    failure.note(unlinkError, path);
    return;
  }
  // O_NOFOLLOW: a link that replaced the folder meanwhile is never entered.
  UniqueFd dirFd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd) {
    // Not a folder (or a link): the unlink's own failure is the one to report.
    failure.note(errno == ENOTDIR || errno == ELOOP ? unlinkError : errno, path);
    return;
  }
  auto children = entryNames(dirFd.get(), path);
  if (!children) failure.noteError(children.error());
  for (const auto& child : children.value_or(std::vector<std::string>{}))
    removeEntry(dirFd.get(), child, path + "/" + child, failure);
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) failure.note(errno, path);
}

}  // namespace

Status removeAll(const std::string& path) {
  FirstFailure failure;
  removeEntry(AT_FDCWD, path, path, failure);
  if (failure.error) return fail(*failure.error);
  return {};
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
  UniqueFd dirFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return fail(Error::fromErrno(errno, "open", path));
  auto names = entryNames(dirFd.get(), path);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

Result<std::string> currentDirectory() {
  std::vector<char> buffer(PATH_MAX);
  if (!::getcwd(buffer.data(), buffer.size())) return fail(Error("getwd: " + errnoText(errno)));
  return std::string(buffer.data());
}

Status changeDirectory(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return fail(Error::fromErrno(errno, "chdir", path));
  return {};
}

}  // namespace ze::os

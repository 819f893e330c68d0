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
  std::optional<os::Error> Error;
  void note(int code, const std::string& path) {
    if (!Error && code != ENOENT) Error = os::Error::fromErrno(code, "unlinkat", path);
  }
  void noteError(const os::Error& e) {
    if (!Error) Error = e;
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

// Removal walks the tree with an explicit stack, never by recursion, so a
// tree of any depth takes neither the call stack nor a descriptor per level:
// only the innermost `maxOpenFolders` folders stay open. A folder whose
// descriptor was let go is reached again through ".." of its child, checked
// against the device and inode it had, so a tree moved meanwhile is not
// followed elsewhere. Besides that, a folder costs its name and the names
// of its entries not yet tried.
constexpr std::size_t maxOpenFolders = 16;

struct Folder {
  std::string Name;  // in its parent
  dev_t Device;
  ino_t Inode;
  UniqueFd FD;                         // closed for all but the innermost folders
  std::vector<std::string> Unvisited;  // entries not yet tried, the next one last
};

class TreeRemoval {
 public:
  TreeRemoval(std::string root, FirstFailure& failure) : root_(std::move(root)), failure_(failure) {}
  void run();

 private:
  // The path of `name` inside the innermost folder, for messages.
  std::string pathOf(const std::string& name) const;
  void note(int code, const std::string& name) {
    if (!failure_.Error && code != ENOENT) failure_.note(code, pathOf(name));
  }
  // Removes `name` inside `dirFd`, or enters it when it is a folder.
  void removeOrEnter(const std::string& name, int dirFd);
  // Removes the innermost folder once all its entries were tried. False when
  // the way back to its parent is lost.
  bool leave();
  bool reopenParent();

  std::string root_;
  FirstFailure& failure_;
  std::vector<Folder> stack_;
};

std::string TreeRemoval::pathOf(const std::string& name) const {
  if (stack_.empty()) return name;
  std::string path = root_;
  for (std::size_t i = 1; i < stack_.size(); ++i) path += "/" + stack_[i].Name;
  return path + "/" + name;
}

void TreeRemoval::removeOrEnter(const std::string& name, int dirFd) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  // EISDIR: a folder, emptied first. EPERM or EACCES: the parent does not let
  // this entry go, but if it is a folder its own entries may still be removable.
  const int unlinkError = errno;
  if (unlinkError != EISDIR && unlinkError != EPERM && unlinkError != EACCES) {
    note(unlinkError, name);
    return;
  }
  // O_NOFOLLOW: a link that replaced the folder meanwhile is never entered.
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    // Not a folder (or a link): the unlink's own failure is the one to report.
    note(errno == ENOTDIR || errno == ELOOP ? unlinkError : errno, name);
    return;
  }
  auto children = entryNames(fd.get(), failure_.Error ? std::string() : pathOf(name));
  if (!children) failure_.noteError(children.error());
  std::vector<std::string> unvisited = std::move(children).value_or(std::vector<std::string>{});
  std::reverse(unvisited.begin(), unvisited.end());
  stack_.push_back({name, info.st_dev, info.st_ino, std::move(fd), std::move(unvisited)});
  if (stack_.size() > maxOpenFolders) stack_[stack_.size() - maxOpenFolders - 1].FD.reset();
}

bool TreeRemoval::reopenParent() {
  Folder& parent = stack_[stack_.size() - 2];
  UniqueFd fd(::openat(stack_.back().FD.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_dev != parent.Device || info.st_ino != parent.Inode) {
    failure_.noteError(
        Error(fmt::format("unlinkat {}: the folder was moved while it was being removed", pathOf(stack_.back().Name))));
    return false;
  }
  parent.FD = std::move(fd);
  return true;
}

bool TreeRemoval::leave() {
  const bool hasParent = stack_.size() >= 2;
  if (hasParent && !stack_[stack_.size() - 2].FD && !reopenParent()) return false;
  const std::string name = std::move(stack_.back().Name);
  stack_.pop_back();
  const int parentFd = hasParent ? stack_.back().FD.get() : AT_FDCWD;
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) note(errno, name);
  return true;
}

void TreeRemoval::run() {
  removeOrEnter(root_, AT_FDCWD);
  while (!stack_.empty()) {
    Folder& folder = stack_.back();
    if (folder.Unvisited.empty()) {
      if (!leave()) return;
      continue;
    }
    const std::string name = std::move(folder.Unvisited.back());
    folder.Unvisited.pop_back();
    removeOrEnter(name, folder.FD.get());
  }
}

}  // namespace

Status removeAll(const std::string& path) {
  FirstFailure failure;
  TreeRemoval(path, failure).run();
  if (failure.Error) return fail(*failure.Error);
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

bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace ze::os

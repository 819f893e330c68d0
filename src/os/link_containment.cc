/*
 * Walks a folder tree over open descriptors and, for each symbolic link met, asks the kernel
 * whether it resolves beneath the top folder. The walk is depth first on its own stack of levels,
 * whose back is the folder being read, and it ends at the first failure. A separate helper looks
 * for links among the leading parts of a path, using lstat alone.
 */
#include "os/link_containment.h"

#include "os/file_path.h"
#include "os/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ze::os {

namespace {

// Whether the link at `relative` inside the folder `rootFd` (`rootPath`)
// resolves beneath it.
bool resolvesInside(int rootFd, const std::string& rootPath, const std::string& relative) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // With RESOLVE_BENEATH the open itself fails on an absolute target or a ".." above rootFd, so
  // getting a descriptor is the answer.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return true;
  }
  // Any other error, such as ENOENT for a dangling link, counts as not inside.
  if (errno != ENOSYS) return false;
  // Kernels before 5.6: compare the resolved paths.
  char* root = ::realpath(rootPath.c_str(), nullptr);
  char* target = ::realpath((rootPath + "/" + relative).c_str(), nullptr);
  const bool inside = root && target && std::string_view(target).starts_with(std::string(root) + "/");
  std::free(root);
  std::free(target);
  return inside;
}

// Destroying a Level closes FD but not Dir, so closedir must come before a level is dropped.
struct Level {
  UniqueFd FD;
  DIR* Dir;              // owns a duplicate of fd
  std::string Relative;  // of this folder below the top, "" for the top
};

void closeLevels(std::vector<Level>& levels) {
  for (auto& level : levels) ::closedir(level.Dir);
  levels.clear();
}

std::optional<Level> openLevel(int parentFd, const std::string& name, std::string relative) {
  UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // fdopendir takes over the descriptor it is given; the duplicate leaves `fd` free for the
  // fstatat and openat calls on the entries.
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!dir) {
    if (copy >= 0) ::close(copy);
    return std::nullopt;
  }
  return Level{std::move(fd), dir, std::move(relative)};
}

}  // namespace

Status linksStayInside(const std::string& folder, const TreeBounds& bounds) {
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto top = root ? openLevel(root.get(), ".", "") : std::nullopt;
  if (!top) return fail(Error::fromErrno(errno, "open", folder));
  std::vector<Level> levels;
  levels.push_back(std::move(*top));
  std::size_t entries = 0;
  Status result;
  while (!levels.empty() && result) {
    Level& level = levels.back();
    // readdir returns null both at the end and on an error; only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(level.Dir);
    if (!entry) {
      if (errno != 0) result = fail(Error::fromErrno(errno, "readdirent", folder + "/" + level.Relative));
      ::closedir(level.Dir);
      levels.pop_back();
      continue;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (++entries > bounds.MaxEntries) {
      result = fail(Error(fmt::format("{} holds more than {} entries", folder, bounds.MaxEntries)));
      break;
    }
    const std::string relative = level.Relative.empty() ? name : joinPath(level.Relative, name);
    struct stat info {};
    if (::fstatat(level.FD.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      result = fail(Error::fromErrno(errno, "lstat", joinPath(folder, relative)));
    } else if (S_ISLNK(info.st_mode)) {
      if (!resolvesInside(root.get(), folder, relative))
        result = fail(Error(fmt::format("{}/{} is a symbolic link that leads out of {}", folder, relative, folder)));
    } else if (S_ISDIR(info.st_mode)) {
      // The size counts the top folder: with MaxDepth 2, a/b is still opened at size 2, and a/b/c
      // is refused at size 3.
      if (levels.size() > bounds.MaxDepth) {
        result = fail(Error(fmt::format("{} has folders nested more than {} deep", folder, bounds.MaxDepth)));
      } else if (auto inner = openLevel(level.FD.get(), name, relative)) {
        // May move the vector's storage, so `level` must not be used after this.
        levels.push_back(std::move(*inner));
      } else {
        result = fail(Error::fromErrno(errno, "open", joinPath(folder, relative)));
      }
    }
  }
  closeLevels(levels);
  return result;
}

std::optional<std::string> firstLinkOnPath(const std::string& path, const std::string& base) {
  // "a/b" is tried as "a", then whole once find gives npos; a leading slash yields an empty
  // prefix, which is skipped.
  for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    const std::string looked = base.empty() ? prefix : joinPath(base, prefix);
    struct stat info {};
    if (!prefix.empty() && ::lstat(looked.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return prefix;
    if (end == std::string::npos) return std::nullopt;
  }
}

}  // namespace ze::os

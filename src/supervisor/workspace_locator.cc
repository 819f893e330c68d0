/*
 * Finds a workspace by climbing from a folder towards the root, lists the programs in its bin/,
 * and opens its runtime folder. The climb is made in full for one folder name before the other is
 * tried. The owner is checked on the opened descriptor, so the folder checked is the one returned.
 */
#include "supervisor/workspace_locator.h"

#include "os/file_path.h"
#include "os/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace ze::supervisor {

namespace {

bool holdsFolder(const std::string& folder, std::string_view name) {
  struct stat info {};
  // lstat does not follow links, so a link to a folder does not count.
  return ::lstat(os::joinPath(folder, name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// /a/b gives /a, and /a gives /, where the climb ends.
std::string parentOf(const std::string& folder) {
  size_t slash = folder.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

std::optional<std::string> nearestHolding(std::string folder, std::string_view name) {
  for (;;) {
    if (holdsFolder(folder, name)) return folder;
    if (folder == "/") return std::nullopt;
    folder = parentOf(folder);
  }
}

}  // namespace

std::string locateWorkspace(const std::string& folder) {
  std::string start = os::cleanPath(folder);
  // With /w/.ze-local and /w/src/bin, a start in /w/src gives /w: a runtime folder farther up wins
  // over a nearer bin/.
  if (auto found = nearestHolding(start, runtimeFolderName)) return *found;
  if (auto found = nearestHolding(start, programFolderName)) return *found;
  return start;
}

Result<std::string> currentWorkspace() {
  ZE_TRY_ASSIGN(std::string here, os::currentDirectory());
  return locateWorkspace(here);
}

std::vector<std::string> servicePrograms(const std::string& workspace) {
  auto entries = os::listFolder(os::joinPath(workspace, programFolderName));
  if (!entries) return {};
  // A name of three characters that passes the first test is the bare prefix, so it names no
  // service.
  std::erase_if(*entries, [](const std::string& name) { return !name.starts_with("ze-") || name.size() == 3; });
  return std::move(*entries);
}

Result<os::UniqueFd> openRuntimeFolder(const std::string& workspace) {
  std::string path = os::joinPath(workspace, runtimeFolderName);
  os::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fail(Error::fromErrno(errno, "open", path));
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return fail(Error::fromErrno(errno, "stat", path));
  if (info.st_uid != ::geteuid()) {
    errno = EPERM;
    return fail(path + " belongs to another user");
  }
  return folder;
}

}  // namespace ze::supervisor

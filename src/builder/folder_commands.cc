#include "builder/folder_commands.h"

#include "builder/console_line.h"
#include "builder/move_check.h"
#include "os/file_system.h"
#include "os/process.h"

#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>

namespace ze::builder {

Status processFolder(const std::string& folder, const CommandList& commands) {
  auto initialDir = os::currentDirectory();
  if (!initialDir) return fail(Error::wrap(initialDir.error(), "failed to get current directory: {}"));
  if (auto entered = os::changeDirectory(folder); !entered)
    return fail(Error::wrap(entered.error(), "failed to change directory to {}: {}", folder));

  for (const auto& command : commands) {
    if (command.empty()) continue;
    const std::string& cmdName = command.front();
    std::vector<std::string> cmdArgs(command.begin() + 1, command.end());
    printLine(fmt::format("Running command: {} [{}] in folder {}", cmdName, fmt::join(cmdArgs, " "), folder));
    auto ran = checkBeforeRunning(cmdName, cmdArgs);
    if (ran) ran = runCommand(cmdName, cmdArgs);
    if (!ran) printLine(fmt::format("Command {} failed with error: {}", cmdName, ran.error().message()));
  }

  if (auto back = os::changeDirectory(*initialDir); !back)
    return fail(Error::wrap(back.error(), "failed to return to initial directory {}: {}", *initialDir));
  return {};
}

Status runCommand(const std::string& cmdName, const std::vector<std::string>& args) {
  return os::run({.program = cmdName, .args = args, .output = os::Output::inherit});
}

Status deleteFolderIfExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (auto removed = os::removeAll(path); !removed)
    return fail(Error::wrap(removed.error(), "failed to delete repository: {}"));
  return {};
}

bool fileExists(const std::string& filename) {
  struct stat st {};
  return ::stat(filename.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace ze::builder

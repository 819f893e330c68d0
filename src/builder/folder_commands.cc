/*
 * Runs a list of programs one after another on behalf of one folder, and removes a folder tree on
 * request. The output block settles how the folder is reached: either this process changes into it
 * and back, or the folder is merely checked and handed to each child and to the move check. A
 * command's failure is told through the output and the callback, while the returned status speaks
 * of the folder itself.
 */
#include "builder/folder_commands.h"

#include "builder/console_line.h"
#include "builder/move_check.h"
#include "os/file_system.h"
#include "os/process.h"

#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ze::builder {

namespace {

// The check chdir would make, without moving the process.
Status canEnter(const std::string& folder) {
  struct stat st {};
  // The errors carry the label "chdir", so both ways of reaching the folder fail with the same
  // kind of text.
  if (::stat(folder.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "chdir", folder));
  if (!S_ISDIR(st.st_mode)) return fail(Error::fromErrno(ENOTDIR, "chdir", folder));
  if (::access(folder.c_str(), X_OK) != 0) return fail(Error::fromErrno(errno, "chdir", folder));
  return {};
}

}  // namespace

Status processFolder(const std::string& folder, const CommandList& commands, const FolderRun& run) {
  ConsoleOutput console;
  OutputBlock& output = run.Output ? *run.Output : console;
  bool movesProcess = !output.keepsWorkingDirectory();
  std::string initialDir;
  if (movesProcess) {
    // Asked before the change below, since afterwards the starting folder could no longer be found
    // out.
    auto current = os::currentDirectory();
    if (!current) return fail(Error::wrap(current.error(), "failed to get current directory: {}"));
    initialDir = std::move(*current);
  }
  if (auto entered = movesProcess ? os::changeDirectory(folder) : canEnter(folder); !entered)
    return fail(Error::wrap(entered.error(), "failed to change directory to {}: {}", folder));

  for (const auto& command : commands) {
    if (command.empty()) continue;
    const std::string& cmdName = command.front();
    std::vector<std::string> cmdArgs(command.begin() + 1, command.end());
    output.line(fmt::format("Running command: {} [{}] in folder {}", cmdName, fmt::join(cmdArgs, " "), folder));
    // Staying where we are, the check looks at the paths inside `folder`.
    Status ran = checkBeforeRunning(cmdName, cmdArgs, movesProcess ? "" : folder);
    // A command refused by the check is not started, but it is reported like one that ran and
    // failed.
    if (ran)
      ran = output.run(
          {.Program = cmdName, .Args = cmdArgs, .CWD = movesProcess ? "" : folder, .Environment = run.Environment});
    if (!ran) output.line(fmt::format("Command {} failed with error: {}", cmdName, ran.error().message()));
    if (run.OnCommandEnd) run.OnCommandEnd(command, ran);
  }

  if (!movesProcess) return {};
  if (auto back = os::changeDirectory(initialDir); !back)
    return fail(Error::wrap(back.error(), "failed to return to initial directory {}: {}", initialDir));
  return {};
}

Status deleteFolderIfExists(const std::string& path) {
  struct stat st {};
  // ENOENT alone counts as absence; after another stat failure removeAll is still tried and its
  // error returned.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (auto removed = os::removeAll(path); !removed)
    return fail(Error::wrap(removed.error(), "failed to delete repository: {}"));
  return {};
}

}  // namespace ze::builder

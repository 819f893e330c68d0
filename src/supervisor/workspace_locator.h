// Where a workspace keeps what a running localrun shares with the commands
// that control it: WORKSPACE/.ze-local/, mode 0700, holding the control
// socket and the file whose lock marks the run that owns the workspace.
// The workspace is the folder localrun was started in, the parent of bin/.
#pragma once

#include "os/error.h"
#include "os/unique_fd.h"

#include <string>
#include <string_view>
#include <vector>

namespace ze::supervisor {

inline constexpr std::string_view runtimeFolderName = ".ze-local";
inline constexpr std::string_view controlSocketName = "control.sock";
inline constexpr std::string_view runLockName = "localrun.pid";
inline constexpr std::string_view programFolderName = "bin";

// The workspace that `folder` (absolute) lies in: the nearest of it and the
// folders above it that holds .ze-local/, else the nearest that holds bin/,
// else `folder` itself.
std::string locateWorkspace(const std::string& folder);

// The workspace of the current folder.
Result<std::string> currentWorkspace();

// The services of a workspace: the entries of bin/ whose names begin with
// "ze-", sorted; none when bin/ cannot be listed.
std::vector<std::string> servicePrograms(const std::string& workspace);

// Opens WORKSPACE/.ze-local, refusing a link and a folder that is not ours.
Result<os::UniqueFd> openRuntimeFolder(const std::string& workspace);

}  // namespace ze::supervisor

// `ze-local logs`: reads the log files that `localrun --logs` writes
// (log_files.h), while it runs or after it has ended. The lines of several
// services are merged by their stamps, each shown as --follow shows it
// ("ze-mail | line", the names padded to the longest); with `Follow` the
// files are then followed by name, like `tail -F`: through a rotation (the
// old file is read to its end before the new one), a truncation, and a file
// that does not exist yet. Only links are refused: the folder and the files
// are opened without following one, and the files as regular files only.
//
// Memory stays flat whatever the files hold: each file is read through a
// buffer of its own, and with `Lines` only that many lines are kept.
#pragma once

#include "os/error.h"
#include "os/unique_fd.h"
#include "supervisor/log_pattern.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ze::supervisor {

struct LogFolder {
  std::string Workspace;  // absolute
  os::UniqueFd Fd;        // its logs/
};

// The logs/ of the workspace that the current folder lies in: the nearest
// folder, from the current one up, that holds both bin/ and logs/, or else
// the current folder when it holds logs/. Fails, naming the folder looked
// in, when there is none.
Result<LogFolder> openLogFolder();

// The services known in the workspace ("ze-mail"), sorted: those with a
// log file, and the programs of bin/.
std::vector<std::string> knownServices(const LogFolder& folder);

// The programs that `names` stand for: each is a known program ("ze-mail")
// or one without its prefix ("mail"). An unknown name fails, listing the
// known ones.
Result<std::vector<std::string>> resolveServices(const std::vector<std::string>& names,
                                                 const std::vector<std::string>& known);

struct LogQuery {
  std::vector<std::string> Programs;  // as resolveServices gives them
  // Only the last this many lines of all of them together.
  std::optional<size_t> Lines;
  const LogPattern* Pattern = nullptr;  // only the lines whose text matches
  std::optional<std::string> Since;     // only the lines stamped at or after this stamp
  bool Follow = false;                  // then wait for more, until the output fails
  // Control characters of the lines escaped (os::printable): for a terminal.
  bool Escape = false;
};

// Writes the lines that `query` asks for to `outFd`. Fails when writing does.
Status showLogs(const LogFolder& folder, const LogQuery& query, int outFd);

}  // namespace ze::supervisor

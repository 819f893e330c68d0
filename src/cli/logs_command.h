// The `logs` subcommand: the log files of `localrun --logs`, merged, searched
// and followed (see supervisor/log_reader.h).
#pragma once

#include "os/error.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace ze::cli {

// The positional words of a command that name services: the completion
// offers the workspace's service names for them.
inline constexpr std::string_view serviceTypeName = "SERVICE";

struct LogsFlags {
  std::vector<std::string> Names;
  bool Follow = false;
  std::optional<size_t> Lines;
  std::string Grep;
  std::optional<std::chrono::milliseconds> Since;
};

// Adds the flags and the names of `logs` to `command`, which they fill in.
void addLogsFlags(CLI::App& command, LogsFlags& flags);

// Shows what the flags ask for. Fails on an unknown name, a pattern that is
// no expression, a workspace without log files, or a failed write.
Status runLogs(const LogsFlags& flags);

}  // namespace ze::cli

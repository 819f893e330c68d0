// The table of how each service of a run ended (`localrun --follow`, or
// `--summary`), written to standard error once the run is over: service,
// PID, how its last start ended, how long that start ran, how often it was
// started again, and the bytes of its output that could not be kept or
// shown. One row per service, whatever its restarts.
#pragma once

#include "os/error.h"
#include "os/process.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ze::supervisor {

struct ServiceEnd {
  std::string Service;
  std::optional<pid_t> PID;                         // of the last start; none when it never started
  std::string Ending;                               // "exit status 1", "signal: terminated", "killed by the stop pass"
  std::optional<std::chrono::milliseconds> Uptime;  // of the last start, once it ended
  int Restarts = 0;
  size_t Dropped = 0;  // over every start
};

// A run time as a person reads it at a glance: "0.8s", "59.9s", "2m05s",
// "1h02m". Cut down, never rounded up: 59.99 s is "59.9s".
std::string describeUptime(std::chrono::milliseconds uptime);

enum class StopPassKill { no, yes };

// How a start ended, for its row: its exit status, or "killed by the stop
// pass" when the stop pass's SIGKILL is what ended it.
std::string describeEnding(const Result<os::ExitStatus>& status, StopPassKill kill);

// The table, a header and one line per row in the order given, each column
// as wide as its widest cell; names are shown through os::printable.
std::string endSummaryTable(const std::vector<ServiceEnd>& rows);

// What the launcher tells of each start and end, kept as one row per
// service in name order. Used from the loop's one thread only.
class EndSummary {
 public:
  static constexpr std::string_view killedByStopPass = "killed by the stop pass";
  static constexpr std::string_view notStarted = "failed to start";

  // A start of `service`: every one after the first is a restart.
  void started(const std::string& service, std::optional<pid_t> pid);
  void ended(const std::string& service, std::string ending, std::chrono::milliseconds uptime, size_t dropped);
  std::vector<ServiceEnd> rows() const;

 private:
  std::map<std::string, ServiceEnd> services_;
};

}  // namespace ze::supervisor

/*
 * Sends one action for the named services to the workspace's localrun and turns its answer into
 * one line per service. runServiceAction collects the lines that describe appends to a shared
 * string, writes them in one go and returns 1 if any service failed.
 */
#include "cli/service_commands.h"

#include "cli/control_request.h"
#include "os/console.h"
#include "os/text/printable.h"

#include <fmt/format.h>

namespace ze::cli {

namespace {

// The line that tells what became of one service; false for a failed start.
bool describe(const supervisor::ActionResult& result, std::string& out) {
  std::string name = os::printable(result.Name);
  std::string pid = result.PID ? fmt::format(" (PID {})", *result.PID) : "";
  if (result.Outcome == "restarted")
    out += fmt::format("Restarted {}{}\n", name, pid);
  else if (result.Outcome == "started")
    out += fmt::format("Started {}{}\n", name, pid);
  else if (result.Outcome == "stopped")
    out += fmt::format("Stopped {}\n", name);
  else if (result.Outcome == "running")
    out += fmt::format("{} runs already{}\n", name, pid);
  else if (result.Outcome == "not running")
    out += fmt::format("{} was not running; it stays stopped\n", name);
  else {
    // Any outcome not matched above counts as a failure. Without an error text the outcome itself
    // is printed as the reason.
    out += fmt::format("Failed to start {}: {}\n", name, os::printable(result.Error.value_or(result.Outcome)));
    return false;
  }
  return true;
}

}  // namespace

int runServiceAction(supervisor::ControlCommand command, const std::vector<std::string>& names) {
  auto answer = askWorkspaceRun({.Command = command, .Services = names});
  if (!answer) return 1;
  auto results = supervisor::readActionResults(*answer);
  if (!results) return reportControlError(results.error());
  std::string out;
  bool allDone = true;
  // describe stands left of && so that it still runs, and adds its line, for the services after a
  // failed one.
  for (const auto& result : *results) allDone = describe(result, out) && allDone;
  os::console::writeOut(out);
  return allDone ? 0 : 1;
}

}  // namespace ze::cli

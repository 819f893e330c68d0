/*
 * Sends a control request to the localrun of the current workspace and reports failures on
 * standard error.
 */
#include "cli/control_request.h"

#include "os/console.h"
#include "os/text/printable.h"
#include "supervisor/control_client.h"
#include "supervisor/workspace_locator.h"

#include <fmt/format.h>

namespace ze::cli {

// Returns 1 so that a caller can pass it on as a failing exit status.
int reportControlError(const Error& error) {
  os::console::writeErr(fmt::format("Error: {}\n", os::printable(error.message())));
  return 1;
}

// By the time nullopt is returned the message has been written, so callers need not report it
// again.
std::optional<json::Value> askWorkspaceRun(const supervisor::ControlRequest& request,
                                           std::optional<std::chrono::milliseconds> patience) {
  auto workspace = supervisor::currentWorkspace();
  if (!workspace) {
    reportControlError(workspace.error());
    return std::nullopt;
  }
  auto answer = supervisor::askLocalrun(*workspace, request, patience);
  if (!answer) {
    reportControlError(answer.error());
    return std::nullopt;
  }
  if (!*answer) {
    os::console::writeErr(fmt::format("No localrun runs in {}\n", os::printable(*workspace)));
    return std::nullopt;
  }
  return std::move(**answer);
}

}  // namespace ze::cli

// What the commands that control a running localrun share: finding the
// workspace's run, asking it, and telling why that failed.
#pragma once

#include "json/value.h"
#include "os/error.h"
#include "supervisor/control_protocol.h"

#include <chrono>
#include <optional>

namespace ze::cli {

// The answer of the localrun of the current workspace; nullopt once the
// reason it cannot be had is printed ("No localrun runs in WORKSPACE", or
// the error).
std::optional<json::Value> askWorkspaceRun(const supervisor::ControlRequest& request,
                                           std::optional<std::chrono::milliseconds> patience = std::nullopt);

// Prints "Error: MESSAGE" on standard error; gives the exit status 1.
int reportControlError(const Error& error);

}  // namespace ze::cli

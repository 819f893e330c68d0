// The client side of the control socket: one request to the localrun of a
// workspace, and its answer.
#pragma once

#include "json/value.h"
#include "os/error.h"
#include "supervisor/control_protocol.h"

#include <chrono>
#include <optional>
#include <string>

namespace ze::supervisor {

// The answer of the localrun that controls `workspace` (an "ok" one; one
// that is not is an error carrying its text), or nullopt when no localrun
// answers there. Waits for the answer up to `patience` when given, else
// as long as the run takes to act.
Result<std::optional<json::Value>> askLocalrun(const std::string& workspace, const ControlRequest& request,
                                               std::optional<std::chrono::milliseconds> patience = std::nullopt);

}  // namespace ze::supervisor

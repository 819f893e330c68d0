// The start of one service and the report of its end: the supervisor's
// startProcess and what follows it (launcher.cc, see supervisor.h). A start
// is logged, and so is each end, followed by everything the child wrote,
// as one block that no other child's output can split.
#pragma once

#include "io/child_watch.h"
#include "supervisor/process_registry.h"

#include <optional>
#include <string>

namespace ze::supervisor {

// The error text of a child's end, or nullopt when it ended successfully.
std::optional<std::string> failureText(const io::ChildOutcome& outcome, const CommandHandle& handle);

}  // namespace ze::supervisor

// The last lines of one service's log file, as `localrun --logs` writes
// it, for the page's expanded rows.
#pragma once

#include "os/error.h"

#include <cstddef>
#include <string>
#include <vector>

namespace ze::dashboard {

// The last `count` lines of the log of `service` ("ze-mail" or "mail") in
// the workspace of the current folder, without their "NAME | " prefix.
// Fails when there is no such service or no log folder.
Result<std::vector<std::string>> recentLogLines(const std::string& service, size_t count);

}  // namespace ze::dashboard

// Durations as people write them on a command line: "5s", "500ms", "1.5s",
// "2m", "0".
#pragma once

#include "os/error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace ze::os {

// A decimal number followed by ms, s, m or h; "0" alone is accepted too.
// Fractions of a millisecond are dropped.
Result<std::chrono::milliseconds> parseDuration(std::string_view text);

// The shortest of those forms for `duration`: "5s", "500ms", "1.5s", "90s";
// from an hour on, whole hours or minutes as such: "1h", "90m".
std::string describeDuration(std::chrono::milliseconds duration);

}  // namespace ze::os

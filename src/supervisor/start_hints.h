// What to do when localrun starts nothing, or cannot start a service: one
// "hint:" log line after the failure, naming the cause and the fix.
#pragma once

#include "os/error.h"

#include <optional>
#include <string>

namespace ze::supervisor {

// For `program` (a name in bin/, the working directory then) that failed
// to start with `error`: not on PATH, found only through a relative PATH
// entry, not executable, a folder, or permission denied; nothing for any
// other cause (a shortage of descriptors says itself what it is).
std::optional<std::string> startFailureHint(const std::string& program, const Error& error);

// For a run that found no bin/ and nothing to start where it was started.
std::string noBinHint();

}  // namespace ze::supervisor

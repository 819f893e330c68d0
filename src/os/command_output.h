// Running a program for what it prints: its standard output kept (up to a
// bound), its standard error kept for messages (its first few KiB).
#pragma once

#include "os/error.h"
#include "os/process.h"

#include <cstddef>
#include <string>

namespace ze::os {

struct CommandOutput {
  ExitStatus Status = ExitStatus::exited(0);
  std::string Out;
  std::string Err;  // at most errorBytes of it
};

inline constexpr std::size_t errorBytes = std::size_t{4} << 10;

// Runs `options` (its Output taken as capture) to its end. More than
// `maxOut` bytes of standard output is an error ("PROGRAM: output past N
// bytes"), the child killed; what it writes to standard error past
// errorBytes is read and dropped, so it can never stall on a full pipe.
Result<CommandOutput> runForOutput(SpawnOptions options, std::size_t maxOut);

}  // namespace ze::os

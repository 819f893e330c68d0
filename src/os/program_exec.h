// Becoming another program, for a command whose work is done by a program of
// its own installed with the tool.
#pragma once

#include "os/error.h"

#include <string>
#include <vector>

namespace ze::os {

// The folder of the running executable, as the system knows it
// (/proc/self/exe): never looked up through PATH or the working folder.
Result<std::string> ownExecutableFolder();

// Replaces this process with the program at `path`, its argv[0] the file's
// name and `args` after it, with our environment. Returns only when the
// exec failed, with the reason.
Error execProgram(const std::string& path, const std::vector<std::string>& args);

}  // namespace ze::os

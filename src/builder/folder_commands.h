// Running outside tools inside a folder, and the workspace checks around it.
// Progress goes to standard output; failures come back as error values and
// never end the process.
#pragma once

#include "os/error.h"

#include <string>
#include <vector>

namespace ze::builder {

// One program followed by its arguments; an empty vector is skipped.
using CommandList = std::vector<std::vector<std::string>>;

// Runs every command of the list inside `folder`, announcing each before it
// starts and reporting each failure after it; a failed command does not stop
// the list. The working directory is restored afterwards.
Status processFolder(const std::string& folder, const CommandList& commands);

// Runs `cmdName` with `args` (inherited output, /dev/null input) and waits.
Status runCommand(const std::string& cmdName, const std::vector<std::string>& args);

// Removes `path` with everything below it; absence is no failure.
Status deleteFolderIfExists(const std::string& path);

// True for an existing entry that is not a folder (links followed).
bool fileExists(const std::string& filename);

}  // namespace ze::builder

// Running outside tools inside a folder, and the workspace checks around it.
// Progress goes to standard output; failures come back as error values and
// never end the process.
#pragma once

#include "builder/output_block.h"
#include "os/error.h"

#include <functional>
#include <string>
#include <vector>

namespace ze::builder {

// One program followed by its arguments; an empty vector is skipped.
using CommandList = std::vector<std::vector<std::string>>;

// How processFolder runs its commands.
struct FolderRun {
  // Where its lines and the children's output go; the console when null.
  OutputBlock* Output = nullptr;
  // NAME=VALUE entries added to every child's environment.
  std::vector<std::string> Environment = {};
  // Told each command's outcome once it has ended.
  std::function<void(const std::vector<std::string>& command, const Status& outcome)> OnCommandEnd = {};
};

// Runs every command of the list inside `folder`, announcing each before it
// starts and reporting each failure after it; a failed command does not stop
// the list. Writing to the console, it enters `folder` itself and restores
// the working directory afterwards; writing to a block (other jobs running
// beside it) it leaves the working directory alone and starts each child in
// `folder`.
Status processFolder(const std::string& folder, const CommandList& commands, const FolderRun& run = {});

// Removes `path` with everything below it; absence is no failure.
Status deleteFolderIfExists(const std::string& path);

}  // namespace ze::builder

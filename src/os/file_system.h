// File-system operations reported as error values.
#pragma once

#include "os/error.h"

#include <string>
#include <vector>

namespace ze::os {

// Removes `path` and everything below it. Links are removed, never followed.
// Goes on past entries it cannot delete; an entry that vanishes meanwhile is
// no failure. Returns the first failure met.
Status removeAll(const std::string& path);

// The names of the entries of `path`, sorted in byte order.
Result<std::vector<std::string>> listFolder(const std::string& path);

// Whether `path` names something that is not a folder (a link counts as
// what it leads to).
bool fileExists(const std::string& path);

Result<std::string> currentDirectory();
Status changeDirectory(const std::string& path);

}  // namespace ze::os

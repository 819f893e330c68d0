// Finds the program a child process runs. A name with a slash is used as a
// path. A bare name is searched in the folders of PATH, in order: an empty
// element stands for ".", and an unset or empty PATH searches nowhere. The
// first folder holding an executable non-folder file of that name decides;
// if that folder was relative, the match is refused rather than run, so a
// program planted in the current directory can never shadow a real one.
#pragma once

#include "os/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace ze::os {

// `pathEnv` is the value of PATH, or nullopt when it is unset.
Result<std::string> lookPath(std::string_view name, std::optional<std::string_view> pathEnv);

// The same, with the process's own PATH.
Result<std::string> lookPath(std::string_view name);

}  // namespace ze::os

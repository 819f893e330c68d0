// The recipes move what a build left in a repository (the executable, the
// front end's folder) into bin/. A repository could have committed a link
// there instead, to put a file or a folder outside the workspace into bin/
// and so in front of the web server, which follows links inside its root.
// What is moved is checked first.
#pragma once

#include "os/error.h"

#include <string>
#include <vector>

namespace ze::builder {

// Fails, saying why, when the command must not run: for `mv`, when one of
// its sources (every argument but the last) is a symbolic link or lies
// under one, or is a folder holding a link that leads out of it (or too
// many entries to tell). Other commands always pass. A non-empty `folder`
// is where the command will run when that is not our working directory:
// relative sources are looked at inside it, and named as the command names
// them.
Status checkBeforeRunning(const std::string& cmdName, const std::vector<std::string>& args,
                          const std::string& folder = {});

}  // namespace ze::builder

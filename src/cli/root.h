// The command tree: parses the command line, loads the configuration and
// runs the chosen subcommand. Returns the process's exit status.
#pragma once

namespace ze::cli {

int Execute(int argc, char** argv);

}  // namespace ze::cli

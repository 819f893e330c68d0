// The command tree: parses the command line, loads the configuration and
// runs the chosen subcommand. Returns the process's exit status.
#pragma once

#include <memory>

namespace CLI {
class App;
}

namespace ze::cli {

int Execute(int argc, char** argv);

// The root command of a fresh tree, the one Execute parses with; the
// flags' values it binds live as long as it does.
std::shared_ptr<CLI::App> makeCommandTree();

}  // namespace ze::cli

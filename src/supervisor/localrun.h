// The `localrun` subcommand: runs every "ze-" program of bin/ under
// supervision until all have ended, or kills them all on SIGINT or SIGTERM.
#pragma once

namespace ze::supervisor {

void localrun();

}  // namespace ze::supervisor

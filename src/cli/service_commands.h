// `ze-local restart|stop|start NAME...`: one action on the named services
// of the workspace's running localrun (a name is ze-mail or mail). Each
// returns once the localrun has done it, and says what became of each
// service.
#pragma once

#include "supervisor/control_protocol.h"

#include <string>
#include <vector>

namespace ze::cli {

// The exit status: 0 when every service was acted on; 1 when no localrun
// runs, a name is unknown, or a start failed.
int runServiceAction(supervisor::ControlCommand command, const std::vector<std::string>& names);

}  // namespace ze::cli

// Whether something listens on a port of 127.0.0.1, asked without waiting.
#pragma once

namespace ze::os {

// True when a connect to 127.0.0.1:`port` succeeds at once, which on the
// loopback it does when the port is listened on; a connect the system
// leaves in progress counts as no, since nothing here waits for it.
bool acceptsLocalConnections(int port);

}  // namespace ze::os

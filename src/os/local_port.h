// Whether something listens on a port of 127.0.0.1, asked without waiting.
#pragma once

namespace ze::os {

// True when a connect to 127.0.0.1:`port` has succeeded by the time the
// call returns, which on the loopback it has when the port is listened on;
// one still in progress counts as no, since nothing here waits for it.
bool acceptsLocalConnections(int port);

}  // namespace ze::os

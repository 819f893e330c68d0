// Whether something listens on a port of 127.0.0.1, asked without waiting.
#pragma once

#include "os/unique_fd.h"

namespace ze::os {

// True when a connect to 127.0.0.1:`port` has succeeded by the time the
// call returns, which on the loopback it has when the port is listened on;
// one still in progress counts as no, since nothing here waits for it.
bool acceptsLocalConnections(int port);

// A connect to 127.0.0.1:`port` begun without waiting. A pending one is
// over when its socket becomes writable; connectSucceeded then tells how.
struct LocalConnect {
  enum class State { connected, refused, pending };
  State Now = State::refused;
  UniqueFd Socket;  // while pending
};
LocalConnect beginLocalConnect(int port);
bool connectSucceeded(int socket);

}  // namespace ze::os

// SIGINT and SIGTERM (and SIGCHLD, for a tool that reaps orphans) taken in
// one place. Blocking them before any other
// thread exists makes every thread inherit the mask, so the signals stay
// pending until the watcher reads them from a signalfd: one that arrives
// before the watcher runs waits for it, nothing runs in a signal handler, and
// the blocked signals never end the tool by themselves.
#pragma once

#include "os/unique_fd.h"

namespace ze::os {

class TerminationSignals {
 public:
  // Blocks SIGINT, SIGTERM and SIGCHLD in the calling thread (and the
  // threads it creates from now on) and opens the descriptor they are read
  // from. Children start with an empty mask whatever ours is.
  TerminationSignals();

  // Waits for one of them and gives its number, or 0 once `stopFd` becomes
  // readable.
  int wait(int stopFd) const;

 private:
  UniqueFd signalFd_;
};

}  // namespace ze::os

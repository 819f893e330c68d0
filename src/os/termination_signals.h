// The signals `localrun` takes over, read from a signalfd: SIGINT, SIGTERM,
// SIGHUP (a closed terminal; left alone when the tool was started with it
// ignored, as under nohup) and SIGCHLD (for a tool that reaps orphans).
// They are blocked, so they stay pending until read: nothing runs in a
// signal handler, and none of them ends the tool by itself. SIGPIPE is
// ignored, so that a reader that goes away costs the tool a failed write and
// not its life. Children start with every signal unblocked and at its
// default action whatever ours are (see process.h).
#pragma once

#include "os/error.h"
#include "os/unique_fd.h"

#include <optional>
#include <utility>

namespace ze::os {

class TerminationSignals {
 public:
  // Blocks the signals in the calling thread (and the threads it creates
  // from now on) and opens the descriptor they are read from. Fails when
  // the system gives no signalfd; the signals then stay blocked.
  static Result<TerminationSignals> create();

  // Readable while a signal is pending.
  int fd() const { return signalFd_.get(); }
  // The next pending signal, without waiting; nullopt when none is.
  std::optional<int> take() const;

  // Whether `signal` asks the tool to stop (everything taken but SIGCHLD).
  static bool stops(int signal);

 private:
  explicit TerminationSignals(UniqueFd signalFd) : signalFd_(std::move(signalFd)) {}

  UniqueFd signalFd_;
};

}  // namespace ze::os

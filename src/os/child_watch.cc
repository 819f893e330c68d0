#include "os/child_watch.h"

#include <poll.h>
#include <signal.h>

#include <array>
#include <cerrno>

namespace ze::os {

namespace {

// The descriptors still watched; a closed one is -1 and poll skips it.
struct Watch {
  UniqueFd out;
  UniqueFd err;
  int pidfd;
  int cancelFd;
  bool running() const { return pidfd >= 0 || out || err; }
};

void drain(UniqueFd& fd, CapturedOutput& capture, ChildOutcome& outcome) {
  auto more = capture.readFrom(fd.get());
  if (more && *more) return;
  if (!more && !outcome.outputError) outcome.outputError = more.error();
  fd.reset();
}

}  // namespace

ChildOutcome watchChild(Child& child, int cancelFd, CapturedOutput& out, CapturedOutput& err) {
  ChildOutcome outcome;
  Watch watch{child.takeStdout(), child.takeStderr(), child.pidfd(), cancelFd};
  while (watch.running()) {
    std::array<pollfd, 4> fds{{{watch.out.get(), POLLIN, 0},
                               {watch.err.get(), POLLIN, 0},
                               {watch.pidfd, POLLIN, 0},
                               {watch.cancelFd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      outcome.status = fail(Error::fromErrno(errno, "poll", "child"));
      return outcome;
    }
    if (fds[0].revents) drain(watch.out, out, outcome);
    if (fds[1].revents) drain(watch.err, err, outcome);
    if (fds[2].revents) {
      auto ended = child.tryWait();
      if (!ended) {
        outcome.status = fail(ended.error());
        watch.pidfd = -1;
      } else if (*ended) {
        outcome.status = **ended;
        watch.pidfd = -1;
      }
    }
    if (fds[3].revents) {
      // Once the child has been reaped there is nothing left to kill.
      if (watch.pidfd >= 0) outcome.killedByCancel = child.kill(SIGKILL).has_value();
      watch.cancelFd = -1;
    }
  }
  return outcome;
}

}  // namespace ze::os

#include "os/termination_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <stdexcept>

namespace ze::os {

TerminationSignals::TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signalFd_) throw std::runtime_error("signalfd: cannot watch for termination signals");
}

int TerminationSignals::wait(int stopFd) const {
  while (true) {
    pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[0].revents) {
      signalfd_siginfo info{};
      if (::read(signalFd_.get(), &info, sizeof info) == sizeof info) return static_cast<int>(info.ssi_signo);
    }
    if (fds[1].revents) return 0;
  }
}

}  // namespace ze::os

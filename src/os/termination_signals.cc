/*
 * Turns termination signals and SIGCHLD into values read from a descriptor. create() blocks them
 * and opens the signalfd, and take() then hands out one signal a call until it returns nullopt.
 */
#include "os/termination_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>

namespace ze::os {

namespace {

bool ignoredAtStart(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

Result<TerminationSignals> TerminationSignals::create() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  if (!ignoredAtStart(SIGHUP)) sigaddset(&set, SIGHUP);
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before the signalfd is opened, so a signal arriving in between stays pending and is
  // read later.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  UniqueFd signalFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signalFd) return fail("signalfd: cannot watch for termination signals");
  return TerminationSignals(std::move(signalFd));
}

std::optional<int> TerminationSignals::take() const {
  signalfd_siginfo info{};
  while (true) {
    ssize_t n = ::read(signalFd_.get(), &info, sizeof info);
    // Pending signals of the same number merge, so one SIGCHLD may stand for several ended
    // children.
    if (n == sizeof info) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

bool TerminationSignals::stops(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGHUP; }

}  // namespace ze::os

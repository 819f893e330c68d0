// The descriptors the supervising loop is built on, made when the process
// may open no more of them: each factory gives the system's reason instead
// of an object that watches nothing.
#include "io/child_watch.h"
#include "os/termination_signals.h"

#include "support/forked_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ze::os {
namespace {

// What a factory gave: "" when it made its object, else the error's text.
// `openFd` is open, for a watch to take as its signal descriptor.
using Attempt = std::function<std::string(int openFd)>;

// Lets the process open `spare` more descriptors (`openFd` is any open
// one). A new descriptor takes the lowest free number, and the limit caps
// that number: the limit is the number the one after the spare ones takes.
bool limitNewDescriptors(rlim_t spare, int openFd) {
  std::vector<int> taken;
  for (rlim_t i = 0; i <= spare; ++i) taken.push_back(::fcntl(openFd, F_DUPFD_CLOEXEC, 0));
  bool allTaken = std::find(taken.begin(), taken.end(), -1) == taken.end();
  for (int fd : taken)
    if (fd >= 0) ::close(fd);
  rlimit files{};
  if (!allTaken || ::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  files.rlim_cur = static_cast<rlim_t>(taken.back());
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// Runs `attempt` in a child process that may open `spare` more descriptors
// (any number when nullopt): the limit and the signals that the attempt
// blocks stay in the child. Gives the attempt's text, or "child failed".
std::string inChild(std::optional<rlim_t> spare, const Attempt& attempt) {
  auto text = ze::testing::textFromChild([&](int out) {
    if (spare && !limitNewDescriptors(*spare, out)) ::_exit(2);
    return attempt(out);
  });
  return text.value_or("child failed");
}

template <typename T>
std::string outcome(const Result<T>& made) {
  return made ? "" : made.error().message();
}

TEST(DescriptorShortage, EachFactoryFailsWithTheReasonAndMakesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  Attempt signals = [](int) { return outcome(TerminationSignals::create()); };
  Attempt watch = [](int openFd) { return outcome(io::ChildWatch::create(openFd)); };
  Attempt watchBadSignalFd = [](int) { return outcome(io::ChildWatch::create(-1)); };
  const struct {
    const char* Name;
    std::optional<rlim_t> Spare;
    const Attempt& Make;
    std::string Error;  // "" when the object is made
  } cases[] = {
      {"signals without a descriptor", 0, signals, "signalfd: cannot watch for termination signals"},
      {"signals with one", 1, signals, ""},
      {"watch without a descriptor for its epoll set", 0, watch, "epoll_create1: too many open files"},
      {"watch without one for its timer", 1, watch, "timerfd_create: too many open files"},
      {"watch with both", 2, watch, ""},
      {"watch of a signal descriptor that is none", std::nullopt, watchBadSignalFd,
       "epoll_ctl child: bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(inChild(c.Spare, c.Make), c.Error);
  }
}

}  // namespace
}  // namespace ze::os

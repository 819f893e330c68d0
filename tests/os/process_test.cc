#include "os/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/scoped_state.h"
#include "support/temp_folder.h"

namespace ze::os {
namespace {

using ze::testing::ScopedEnvVar;
using ze::testing::TempFolder;
using ze::testing::writeFile;

TEST(ExitStatus, Describe) {
  struct Case {
    ExitStatus Status;
    std::string Text;
  };
  const Case cases[] = {
      {ExitStatus::exited(3), "exit status 3"},
      {ExitStatus::exited(255), "exit status 255"},
      {ExitStatus::signaled(SIGKILL, false), "signal: killed"},
      {ExitStatus::signaled(SIGTERM, false), "signal: terminated"},
      {ExitStatus::signaled(SIGINT, false), "signal: interrupt"},
      {ExitStatus::signaled(SIGHUP, false), "signal: hangup"},
      {ExitStatus::signaled(SIGSEGV, true), "signal: segmentation fault (core dumped)"},
      {ExitStatus::signaled(SIGABRT, true), "signal: aborted (core dumped)"},
      // Only the first letter of a plain word is lowered; acronyms stay.
      {ExitStatus::signaled(SIGXCPU, false), "signal: CPU time limit exceeded"},
      {ExitStatus::signaled(SIGIO, false), "signal: I/O possible"},
      // Real-time signals have no description of their own.
      {ExitStatus::signaled(SIGRTMIN + 2, false), fmt::format("signal: signal {}", SIGRTMIN + 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Status.describe(), c.Text);
  EXPECT_TRUE(ExitStatus::exited(0).success());
  EXPECT_FALSE(ExitStatus::exited(1).success());
  EXPECT_FALSE(ExitStatus::signaled(SIGKILL, false).success());
}

SpawnOptions shell(std::string script, Output output = Output::inherit, std::vector<std::string> more = {}) {
  SpawnOptions options{.Program = "/bin/sh", .Args = {"-c", std::move(script)}, .Output = output};
  options.Args.insert(options.Args.end(), more.begin(), more.end());
  return options;
}

ExitStatus waitFor(Child& child) {
  auto status = child.wait();
  EXPECT_TRUE(status.has_value()) << status.error().message();
  return status ? *status : ExitStatus::exited(-1);
}

// Everything left in a captured stream of a child that has ended. The read
// end is switched to non-blocking first: a write end left open anywhere
// shows up as EAGAIN instead of a hang.
std::string drain(UniqueFd fd) {
  std::string text;
  if (!fd) {
    ADD_FAILURE() << "stream was not captured";
    return text;
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      ADD_FAILURE() << "no end of file on a child's stream: " << errnoText(errno);
      return text;
    }
  }
}

struct Captured {
  ExitStatus Status;
  std::string Out;
  std::string Err;
};

Captured runCaptured(const SpawnOptions& options) {
  auto child = spawn(options);
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return {ExitStatus::exited(-1), {}, {}};
  }
  ExitStatus status = waitFor(*child);
  return {status, drain(child->takeStdout()), drain(child->takeStderr())};
}

TEST(Spawn, ReportsHowTheChildEnded) {
  struct Case {
    const char* Script;
    const char* Described;
  };
  const Case cases[] = {
      {"exit 0", "exit status 0"},           {"exit 7", "exit status 7"},
      {"kill -KILL $$", "signal: killed"},   {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Script);
    auto child = spawn(shell(c.Script));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    EXPECT_EQ(waitFor(*child).describe(), c.Described);
  }
}

TEST(Spawn, CapturesBothStreamsSeparately) {
  Captured got = runCaptured(shell("printf 'to out\\n'; printf 'to err\\n' >&2; printf more; exit 2", Output::capture));
  EXPECT_EQ(got.Status.code(), 2);
  EXPECT_EQ(got.Out, "to out\nmore");
  EXPECT_EQ(got.Err, "to err\n");
}

TEST(Spawn, InheritedStreamsAreNotCaptured) {
  auto child = spawn(shell("exit 0"));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_FALSE(child->takeStdout());
  EXPECT_FALSE(child->takeStderr());
  EXPECT_TRUE(waitFor(*child).success());
}

TEST(Spawn, PassesArgumentsUnchangedAndInheritsEnvironment) {
  ScopedEnvVar variable("ZE_PROCESS_TEST", "inherited value");
  Captured got = runCaptured(
      shell("printf '[%s]' \"$0\" \"$@\" \"$ZE_PROCESS_TEST\"", Output::capture, {"zero", "a b", "", "*", "$HOME"}));
  EXPECT_TRUE(got.Status.success()) << got.Status.describe();
  EXPECT_EQ(got.Out, "[zero][a b][][*][$HOME][inherited value]");
}

TEST(Spawn, StandardInputIsTheNullDevice) {
  // Our own standard input holds data for the duration of the spawn: a child
  // that inherited it would print it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "leaked\n", 7), 7);
  ::close(fds[1]);
  int savedStdin = ::dup(STDIN_FILENO);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(fds[0]);
  Captured got = runCaptured(shell("cat; echo \"cat=$?\"; readlink /proc/self/fd/0", Output::capture));
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  EXPECT_TRUE(got.Status.success()) << got.Status.describe();
  EXPECT_EQ(got.Out, "cat=0\n/dev/null\n");
}

// Restores the calling thread's signal mask.
class ScopedSignalMask {
 public:
  explicit ScopedSignalMask(int blocked) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, blocked);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~ScopedSignalMask() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

// Whether `signal` is in the mask named `field` ("SigBlk", "SigIgn") of the
// child's own /proc entry. grep is run directly: a shell would clear its
// mask on start-up.
bool inChildMask(const char* field, int signal) {
  Captured got = runCaptured(
      {.Program = "/bin/grep", .Args = {fmt::format("^{}:", field), "/proc/self/status"}, .Output = Output::capture});
  EXPECT_TRUE(got.Status.success()) << got.Status.describe() << got.Err;
  unsigned long long mask = std::stoull(got.Out.substr(got.Out.find('\t') + 1), nullptr, 16);
  return (mask >> (signal - 1)) & 1;
}

TEST(Spawn, ChildDoesNotInheritBlockedSignals) {
  ScopedSignalMask blocked(SIGTERM);
  auto child = spawn(shell("kill -TERM $$; sleep 5"));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ(waitFor(*child).describe(), "signal: terminated");
  EXPECT_FALSE(inChildMask("SigBlk", SIGTERM));
}

TEST(Spawn, ChildGetsDefaultActionForIgnoredSignals) {
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &saved), 0);
  // A shell that starts with SIGINT ignored keeps it ignored.
  auto child = spawn(shell("kill -INT $$; sleep 5"));
  bool ignoredInChild = inChildMask("SigIgn", SIGINT);
  ::sigaction(SIGINT, &saved, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ(waitFor(*child).describe(), "signal: interrupt");
  EXPECT_FALSE(ignoredInChild);
}

TEST(Child, KillsThroughItsPidfdUntilReaped) {
  auto child = spawn(shell("exec sleep 30"));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto running = child->tryWait();
  ASSERT_TRUE(running.has_value()) << running.error().message();
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(child->reaped());

  ASSERT_TRUE(child->kill(SIGKILL).has_value());
  EXPECT_EQ(waitFor(*child).describe(), "signal: killed");
  EXPECT_TRUE(child->reaped());

  auto again = child->kill(SIGTERM);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "os: process already finished");
  // The status is kept for later callers.
  auto later = child->tryWait();
  ASSERT_TRUE(later.has_value() && later->has_value());
  EXPECT_EQ((*later)->describe(), "signal: killed");
  EXPECT_EQ(waitFor(*child).describe(), "signal: killed");
}

TEST(Child, SeveralThreadsMayWait) {
  auto child = spawn(shell("sleep 0.2; exit 4"));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::vector<std::string> seen(3);
  std::vector<std::thread> waiters;
  for (auto& text : seen)
    waiters.emplace_back([&child, &text] {
      auto status = child->wait();
      text = status ? status->describe() : status.error().message();
    });
  for (auto& waiter : waiters) waiter.join();
  for (const auto& text : seen) EXPECT_EQ(text, "exit status 4");
}

TEST(Child, MovedChildKeepsTheProcess) {
  auto spawned = spawn(shell("exit 5"));
  ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
  std::optional<Child> moved;
  moved.emplace(std::move(*spawned));
  spawned = tl::unexpected(Error("dropped"));  // destroys the moved-from child
  EXPECT_EQ(waitFor(*moved).describe(), "exit status 5");
}

// waitpid on a reaped PID fails with ECHILD; on our unreaped child it would
// give 0 (running) or the PID (and reap it here).
void expectReaped(pid_t pid) {
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "pid " << pid << " was left behind";
  EXPECT_EQ(errno, ECHILD);
}

TEST(Child, DestructorKillsAndReapsAForgottenChild) {
  pid_t pid = 0;
  {
    auto child = spawn(shell("exec sleep 30"));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    pid = child->pid();
  }
  expectReaped(pid);
}

TEST(Child, DestructorReapsAnEndedChild) {
  pid_t pid = 0;
  {
    auto child = spawn(shell("exit 0"));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    pid = child->pid();
    // The pidfd turns readable once the child has ended.
    pollfd ended{.fd = child->pidfd(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&ended, 1, -1), 1);
  }
  expectReaped(pid);
}

TEST(Spawn, StartFailures) {
  TempFolder folder;
  writeFile(folder / "garbage", std::string("\x7f\x01\x02 not a program\n", 18), 0755);
  writeFile(folder / "plain", "#!/bin/sh\n", 0644);
  ScopedEnvVar path("PATH", folder.path());

  struct Case {
    std::string Program;
    std::string Error;
  };
  const Case cases[] = {
      {folder / "garbage", fmt::format("fork/exec {}: exec format error", folder / "garbage")},
      {"ze-no-such-program", "exec: \"ze-no-such-program\": executable file not found in $PATH"},
      {"plain", "exec: \"plain\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Program);
    auto child = spawn({.Program = c.Program, .Args = {}, .Output = Output::capture});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().message(), c.Error);
    auto ran = run({.Program = c.Program, .Args = {}, .Output = Output::inherit});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message(), c.Error);
  }
}

// With no descriptor allowed (RLIMIT_NOFILE 0), libc refuses to record the
// close of descriptor 0 and the open of /dev/null in its place. The start
// must fail then, not go ahead with a child that reads our standard input.
// In a child process of the test, so the limit reaches no other test.
TEST(SpawnDeathTest, AFileActionThatCannotBeRecordedFailsTheStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 0;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
        auto child = spawn({.Program = "/bin/true", .Args = {}, .Output = Output::inherit});
        const std::string text = child ? std::string("started") : child.error().message();
        (void)!::write(STDERR_FILENO, text.data(), text.size());
        std::_Exit(child ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "^fork/exec /bin/true: posix_spawn_file_actions_addclose: bad file descriptor$");
}

// A child that is to end with its parent starts as any other, and fails
// to start with the same errors; only the death signal differs.
TEST(Spawn, AChildEndingWithItsParentStartsAndFailsLikeAnyOther) {
  TempFolder folder;
  writeFile(folder / "garbage", std::string("\x7f\x01\x02 not a program\n", 18), 0755);
  ScopedEnvVar removed("ZE_PROCESS_TEST_REMOVED", "visible");
  struct Case {
    std::string Name;
    SpawnOptions Options;
    std::string Result;  // the output, or the error of the start
    std::string Err = "err\n";
  };
  const std::string script =
      "printf '%s|%s|%s|' \"$0\" \"$1\" \"${ZE_PROCESS_TEST_REMOVED-unset}${ZE_PROCESS_TEST_ADDED}\"; pwd; "
      "readlink /proc/self/fd/0; echo err >&2";
  std::vector<Case> cases = {
      {"arguments, environment, folder and input",
       {.Program = "/bin/sh",
        .Args = {"-c", script, "zero", "a b"},
        .Output = Output::capture,
        .CWD = folder.path(),
        .Environment = {"ZE_PROCESS_TEST_REMOVED", "ZE_PROCESS_TEST_ADDED=added"}},
       fmt::format("zero|a b|unsetadded|{}\n/dev/null\n", folder.path())},
      // grep, not a shell, which may clear its mask as it starts.
      {"no signal blocked",
       {.Program = "/bin/grep", .Args = {"^SigBlk:", "/proc/self/status"}, .Output = Output::capture},
       "SigBlk:\t0000000000000000\n",
       ""},
      {"a program the system cannot run",
       {.Program = folder / "garbage", .Args = {}, .Output = Output::capture},
       fmt::format("fork/exec {}: exec format error", folder / "garbage")},
      {"a working folder that does not exist",
       {.Program = "/bin/true", .Args = {}, .Output = Output::capture, .CWD = folder / "missing"},
       "fork/exec /bin/true: no such file or directory"},
  };
  ScopedSignalMask blocked(SIGTERM);
  for (auto& c : cases) {
    for (bool endWithParent : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, ending with the parent: {}", c.Name, endWithParent));
      c.Options.EndWithParent = endWithParent;
      auto child = spawn(c.Options);
      if (!child) {
        EXPECT_EQ(child.error().message(), c.Result);
        continue;
      }
      EXPECT_TRUE(waitFor(*child).success());
      EXPECT_EQ(drain(child->takeStdout()), c.Result);
      EXPECT_EQ(drain(child->takeStderr()), c.Err);
    }
  }
}

// The death signal follows the thread that started the child: when that
// thread ends, the child is killed, though the process lives on.
TEST(Spawn, AChildEndingWithItsParentIsKilledWhenTheStartingThreadEnds) {
  std::optional<Result<Child>> ending;
  std::optional<Result<Child>> kept;
  std::thread starter([&] {
    ending.emplace(spawn({.Program = "sleep", .Args = {"60"}, .EndWithParent = true}));
    kept.emplace(spawn({.Program = "sleep", .Args = {"60"}}));
  });
  starter.join();
  ASSERT_TRUE(ending->has_value()) << ending->error().message();
  ASSERT_TRUE(kept->has_value()) << kept->error().message();
  EXPECT_EQ(waitFor(**ending).describe(), "signal: killed");
  // Signalled in the same pass of the thread's end, had it a death signal.
  auto running = (*kept)->tryWait();
  ASSERT_TRUE(running.has_value()) << running.error().message();
  EXPECT_FALSE(running->has_value()) << "a child started without it ended too";
}

TEST(Run, GivesNothingOnSuccessAndTheEndOtherwise) {
  EXPECT_TRUE(run(shell("exit 0")).has_value());
  auto failed = run(shell("exit 3"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 3");
  auto killed = run(shell("kill -KILL $$"));
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().message(), "signal: killed");
}

TEST(Spawn, FindsBareNamesThroughPath) {
  TempFolder folder;
  writeFile(folder / "ze-hello", "#!/bin/sh\necho \"hello from $0\"\n", 0755);
  ScopedEnvVar path("PATH", folder.path());
  Captured got = runCaptured({.Program = "ze-hello", .Args = {}, .Output = Output::capture});
  EXPECT_TRUE(got.Status.success()) << got.Status.describe();
  // The system hands a script its path as found, not the name we gave.
  EXPECT_EQ(got.Out, fmt::format("hello from {}\n", folder / "ze-hello"));
}

}  // namespace
}  // namespace ze::os

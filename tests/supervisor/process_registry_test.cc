#include "supervisor/process_registry.h"

#include "os/logger.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ze::supervisor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes the logger's lines, without their date and time, while it lives.
class LoggedLines {
 public:
  LoggedLines() {
    os::logger::setSink([this](const std::string& block) {
      // "2026/01/31 23:59:59 message\n", one or more
      std::istringstream lines(block);
      for (std::string line; std::getline(lines, line);)
        lines_.push_back(line.substr(std::string("2026/01/31 23:59:59 ").size()));
    });
  }
  LoggedLines(const LoggedLines&) = delete;
  LoggedLines& operator=(const LoggedLines&) = delete;
  ~LoggedLines() { os::logger::setSink({}); }

  // Empties the list as well, so the next call gives only what was logged since.
  std::vector<std::string> take() { return std::exchange(lines_, {}); }

 private:
  std::vector<std::string> lines_;
};

// Starts a child that waits to be stopped and gives it to `handle`.
void start(CommandHandle& handle) {
  // Sleeps far longer than a test takes, so that a signal is what ends it.
  auto child = os::spawn({.Program = "sleep", .Args = {"60"}});
  // A failed ASSERT leaves this function only; callers wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  ASSERT_TRUE(child) << child.error().message();
  handle.Process = std::make_shared<os::Child>(std::move(*child));
}

// Waits for the child, which also reaps it, and gives the signal that ended it, or -1 if the wait
// failed.
int endSignal(CommandHandle& handle) {
  auto status = handle.Process->wait();
  EXPECT_TRUE(status) << status.error().message();
  return status ? status->signal() : -1;
}

TEST(ProcessRegistry, GivesOneHandleForEachStart) {
  ProcessRegistry registry;
  auto first = registry.add("ze-auth");
  auto again = registry.add("ze-auth");
  auto other = registry.add("ze-web");
  EXPECT_NE(first, again);
  EXPECT_EQ(first->Program, "ze-auth");
  EXPECT_EQ(again->Program, "ze-auth");
  EXPECT_EQ(other->Program, "ze-web");
  for (const auto& handle : {first, again, other}) {
    EXPECT_EQ(handle->Process, nullptr);
    EXPECT_FALSE(handle->Killed);
  }
}

TEST(ProcessRegistry, StopPassKillsEveryStartedProcessInOrderAndPassesOverTheRest) {
  ProcessRegistry registry;
  auto a = registry.add("ze-a");
  auto failed = registry.add("ze-failed");  // registered, but its start failed
  auto b = registry.add("ze-b");
  auto a2 = registry.add("ze-a");  // a restart of ze-a
  for (const auto& handle : {a, b, a2}) ASSERT_NO_FATAL_FAILURE(start(*handle));

  LoggedLines log;
  registry.stopAllProcesses();
  // Kills follow the order of add(), not the names: the restart of ze-a comes after ze-b. The
  // handle without a process gets no line.
  EXPECT_THAT(log.take(), ElementsAre(fmt::format("Killing process with PID {}", a->Process->pid()),
                                      fmt::format("Killing process with PID {}", b->Process->pid()),
                                      fmt::format("Killing process with PID {}", a2->Process->pid())));
  for (const auto& handle : {a, b, a2}) {
    EXPECT_TRUE(handle->Killed) << handle->Program;
    EXPECT_EQ(endSignal(*handle), SIGKILL) << handle->Program;
  }
  EXPECT_FALSE(failed->Killed);

  // The pass emptied the registry: a second one finds nothing to do.
  registry.stopAllProcesses();
  EXPECT_THAT(log.take(), IsEmpty());
}

TEST(ProcessRegistry, StopPassSaysWhenAKillCannotReachAProcess) {
  ProcessRegistry registry;
  auto gone = registry.add("ze-gone");
  ASSERT_NO_FATAL_FAILURE(start(*gone));
  ASSERT_TRUE(gone->Process->kill(SIGKILL));
  ASSERT_EQ(endSignal(*gone), SIGKILL);  // reaped: the kill has nothing to reach

  LoggedLines log;
  registry.stopAllProcesses();
  pid_t pid = gone->Process->pid();
  EXPECT_THAT(log.take(),
              ElementsAre(fmt::format("Killing process with PID {}", pid),
                          fmt::format("Failed to kill process with PID {}: os: process already finished", pid)));
  // Killed stays false although the child died of SIGKILL: that one came from the test, and the
  // pass's own kill failed.
  EXPECT_FALSE(gone->Killed);
}

TEST(ProcessRegistry, GracefulPassTerminatesThenKillsOnlyWhatStillRuns) {
  ProcessRegistry registry;
  auto ended = registry.add("ze-ended");
  registry.add("ze-never-started");
  auto stubborn = registry.add("ze-stubborn");
  ASSERT_NO_FATAL_FAILURE(start(*ended));
  // Ignores SIGTERM (the ignored signal survives the exec), so only the kill at the end of the grace ends it.
  auto child = os::spawn(
      {.Program = "sh", .Args = {"-c", "trap '' TERM; echo ready; exec sleep 60"}, .Output = os::Output::capture});
  ASSERT_TRUE(child) << child.error().message();
  stubborn->Process = std::make_shared<os::Child>(std::move(*child));
  {
    // The trap is in place once the shell has written its line.
    os::UniqueFd out = stubborn->Process->takeStdout();
    char c = 0;
    // Blocks until the shell has written. A SIGTERM sent before the trap was set would end the
    // shell, leaving nothing for the final kill.
    ASSERT_EQ(::read(out.get(), &c, 1), 1);
  }

  LoggedLines log;
  registry.terminateAllProcesses(1500ms);
  EXPECT_THAT(log.take(),
              ElementsAre(fmt::format("Stopping process with PID {} (grace 1.5s)", ended->Process->pid()),
                          fmt::format("Stopping process with PID {} (grace 1.5s)", stubborn->Process->pid())));
  // The wait reaps this child, so killRemaining finds it finished and passes over it without a
  // line, where stopAllProcesses would log its attempt.
  EXPECT_EQ(endSignal(*ended), SIGTERM);

  registry.killRemaining();
  EXPECT_THAT(log.take(), ElementsAre(fmt::format("Killing process with PID {}", stubborn->Process->pid())));
  EXPECT_FALSE(ended->Killed);
  EXPECT_TRUE(stubborn->Killed);
  EXPECT_EQ(endSignal(*stubborn), SIGKILL);

  registry.killRemaining();  // emptied
  EXPECT_THAT(log.take(), IsEmpty());
}

TEST(ProcessRegistry, QuietKillSaysNothing) {
  ProcessRegistry registry;
  auto a = registry.add("ze-a");
  registry.add("ze-never-started");
  ASSERT_NO_FATAL_FAILURE(start(*a));

  LoggedLines log;
  registry.killAllQuietly();
  EXPECT_THAT(log.take(), IsEmpty());
  // Silence does not mean that nothing was done: the wait shows that the kill arrived.
  EXPECT_EQ(endSignal(*a), SIGKILL);
}

// With an offload, the signals are sent from its thread; what the pass logs
// and what it does to each process stay those of the pass without one,
// the lines all out before the pass returns.
TEST(ProcessRegistry, StopPassThroughAnOffloadLogsTheSameAndReachesEveryProcess) {
  os::Offload offload;
  ProcessRegistry registry(&offload);
  std::vector<std::shared_ptr<CommandHandle>> running;
  // Enough for a pass that goes to the offload's thread.
  for (int i = 0; i < 40; ++i) running.push_back(registry.add(fmt::format("ze-{}", i)));
  registry.add("ze-never-started");
  auto gone = registry.add("ze-gone");
  for (const auto& handle : running) ASSERT_NO_FATAL_FAILURE(start(*handle));
  ASSERT_NO_FATAL_FAILURE(start(*gone));
  ASSERT_TRUE(gone->Process->kill(SIGKILL));
  ASSERT_EQ(endSignal(*gone), SIGKILL);

  LoggedLines log;
  registry.stopAllProcesses();
  std::vector<std::string> expected;
  for (const auto& handle : running)
    expected.push_back(fmt::format("Killing process with PID {}", handle->Process->pid()));
  expected.push_back(fmt::format("Killing process with PID {}", gone->Process->pid()));
  expected.push_back(
      fmt::format("Failed to kill process with PID {}: os: process already finished", gone->Process->pid()));
  EXPECT_EQ(log.take(), expected);
  for (const auto& handle : running) {
    EXPECT_TRUE(handle->Killed) << handle->Program;
    EXPECT_EQ(endSignal(*handle), SIGKILL) << handle->Program;
  }
  EXPECT_FALSE(gone->Killed);
  offload.drain();
  registry.logLateFailures();
  EXPECT_THAT(log.take(), IsEmpty()) << "a signal that reached its process was told as failed";
}

}  // namespace
}  // namespace ze::supervisor

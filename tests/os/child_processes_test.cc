#include "os/child_processes.h"

#include "os/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace ze::os {
namespace {

// hasChildren() lets the stop pass skip the scan of /proc: it must see a
// running child and an ended one not yet reaped, and nothing once reaped.
TEST(ChildProcesses, SeesChildrenUntilTheyAreReaped) {
  ASSERT_FALSE(hasChildren()) << "the test process should start without children";
  auto child = spawn({.Program = "sh", .Args = {"-c", "exec sleep 60"}, .Output = Output::capture});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_TRUE(hasChildren());
  auto listed = listChildren();
  EXPECT_NE(std::find(listed.begin(), listed.end(), child->pid()), listed.end());
  EXPECT_FALSE(reapIfEnded(child->pid())) << "still running";

  ASSERT_TRUE(child->kill(SIGKILL));
  pollfd ended{child->pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, -1), 1);
  EXPECT_TRUE(hasChildren()) << "ended but not reaped";
  EXPECT_TRUE(reapIfEnded(child->pid()));
  EXPECT_FALSE(hasChildren());
}

// A child belongs to the thread that started it (and an orphan handed to
// us to any one of our threads): the children of every thread are listed.
TEST(ChildProcesses, ListsTheChildrenOfEveryThread) {
  std::promise<pid_t> started;
  std::promise<void> done;
  std::thread starter([&] {
    auto child = spawn({.Program = "sleep", .Args = {"60"}});
    started.set_value(child ? child->pid() : -1);
    done.get_future().wait();  // alive until listed, so the child stays its own
  });
  pid_t pid = started.get_future().get();
  auto listed = listChildren();
  done.set_value();
  starter.join();  // the child is killed and reaped with its handle
  ASSERT_GT(pid, 0);
  EXPECT_NE(std::find(listed.begin(), listed.end(), pid), listed.end()) << "child " << pid << " of another thread";
}

// A /proc/PID/stat line with `flags` and `threads` in their places (the 9th
// and 20th fields) behind the command name `comm`.
std::string statLine(const std::string& comm, unsigned long flags, int threads) {
  return fmt::format("4242 ({}) R 1 4242 4242 0 -1 {} 0 0 0 0 0 0 0 0 20 0 {} 0 123 4096 100\n", comm, flags, threads);
}

// At the end of a run an orphan that is already on its way out is waited
// for instead of being killed (and logged as killed); one whose main thread
// ended while another runs must still be killed.
TEST(ChildProcesses, TellsAProcessEndingByItselfFromOneThatRunsOn) {
  constexpr unsigned long exiting = 0x4;
  struct Case {
    std::string Name;
    std::string Stat;
    bool Ending;
  };
  const std::vector<Case> cases = {
      {"running", statLine("sh", 0x400000, 1), false},
      {"exiting alone", statLine("sh", 0x400000 | exiting, 1), true},
      {"main thread gone, others run", statLine("worker", 0x400000 | exiting, 3), false},
      {"parentheses and blanks in the name", statLine("a) R 1 2 (b", exiting, 1), true},
      {"cut short before the thread count", "4242 (sh) R 1 4242 4242 0 -1 4 0 0", false},
      {"no name", "garbage", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(statShowsEndingAlone(c.Stat), c.Ending) << c.Name;
}

TEST(ChildProcesses, ARunningChildIsNotEnding) {
  auto child = spawn({.Program = "sh", .Args = {"-c", "exec sleep 60"}, .Output = Output::capture});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE(endingChild(child->pid()).has_value());
  ASSERT_TRUE(child->kill(SIGKILL));
  pollfd ended{child->pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, -1), 1);
  EXPECT_TRUE(reapIfEnded(child->pid()));
}

}  // namespace
}  // namespace ze::os

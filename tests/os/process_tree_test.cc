/*
 * Checks how a process's descendants are found: the parent is read from a stat line, and the pairs
 * of process and parent form a tree that is walked downwards. The first two tests use fixed data,
 * and the last compares the result with PIDs that real shells report.
 */
#include "os/process_tree.h"

#include "os/process.h"
#include "support/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

namespace ze::os {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ProcessTree, ReadsTheParentFromAStatLine) {
  // A program's name may itself hold spaces and parentheses, so the fields count from the last
  // ")": after "(a) b) (c)" come the state R and the parent 99. Text without a readable parent
  // gives -1.
  const std::vector<std::pair<std::string, pid_t>> cases = {
      {"4242 (sh) S 17 4242 4242 0 -1 4194560 0\n", 17},
      {"4242 (a) b) (c) R 99 1 1\n", 99},
      {"4242 (x y) Z 1 0 0", 1},
      {"4242 (sh) S", -1},
      {"garbage", -1},
      {"4242 (sh) S x 1", -1},
  };
  for (const auto& [stat, parent] : cases) EXPECT_EQ(parentFromStatText(stat), parent) << stat;
}

// Children come before grandchildren, other branches are left out, and a
// loop (a PID reused while /proc was read) ends the walk.
TEST(ProcessTree, GivesEveryDescendantOnce) {
  // Each pair is a PID and its parent. The last one makes 10 a child of 13, which closes the loop
  // 10, 11, 13, 10; the walk from 10 must not give 10 itself.
  ProcessTree tree({{10, 1}, {11, 10}, {12, 10}, {13, 11}, {20, 1}, {21, 20}, {10, 13}});
  EXPECT_THAT(tree.descendantsOf(10), ElementsAre(11, 12, 13));
  EXPECT_THAT(tree.descendantsOf(20), ElementsAre(21));
  EXPECT_THAT(tree.descendantsOf(21), IsEmpty());
}

// The real /proc: a shell's child and that child's child are found below
// the shell, the child first, and below this process too.
TEST(ProcessTree, FindsTheDescendantsOfAProcessInProc) {
  testing::TempFolder folder;
  const std::string pids = folder / "pids";
  auto shell =
      spawn({.Program = "sh",
             .Args = {"-c", fmt::format("sh -c 'sleep 30 & echo $$ $! > {0}.tmp; mv {0}.tmp {0}; wait' & wait", pids)},
             .Output = Output::capture});
  ASSERT_TRUE(shell) << shell.error().message();
  pid_t child = 0;
  pid_t grandchild = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (grandchild == 0 && std::chrono::steady_clock::now() < until) {
    std::ifstream in(pids);
    if (!(in >> child >> grandchild)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(grandchild, 0) << "the shell did not start its children";
  auto below = ProcessTree::read().descendantsOf(shell->pid());
  auto childAt = std::find(below.begin(), below.end(), child);
  auto grandchildAt = std::find(below.begin(), below.end(), grandchild);
  EXPECT_TRUE(childAt < grandchildAt && grandchildAt != below.end()) << fmt::format("{}", fmt::join(below, " "));
  auto ours = ProcessTree::read().descendantsOf(::getpid());
  EXPECT_NE(std::find(ours.begin(), ours.end(), grandchild), ours.end());
  ::kill(grandchild, SIGKILL);
  // With the sleep killed, the inner shell's wait ends, and then the outer one's.
  ASSERT_TRUE(shell->wait());
}

}  // namespace
}  // namespace ze::os

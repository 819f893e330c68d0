#include "os/child_processes.h"

#include "os/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>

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

}  // namespace
}  // namespace ze::os

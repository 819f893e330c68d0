// `ze-local localrun --restart` end to end: services that end are started
// again after a backoff, each start with a handle of its own, and a
// termination signal cancels what is pending.
#include "log_messages.h"
#include "tool_runner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

namespace ze::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Services here are small shell scripts, and a test judges the tool by two records: its log
// messages, and the workspace's runs file, where each counted script writes its PID. The file
// shows how often a program really ran, whatever the log says.
class RestartTest : public ::testing::Test {
 protected:
  ToolOptions localrun(std::vector<std::string> flags) const { return localrunWith(ws, std::move(flags)); }

  // A service that appends its PID to ../runs at each start, then runs `rest`.
  void counted(const std::string& name, const std::string& rest) const {
    // The PID is written before `rest` runs, so `rest` can count the present start too. An `exec`
    // in `rest` keeps the recorded PID.
    writeScript(ws / ("bin/" + name), "echo $$ >> ../runs\n" + rest);
  }

  // The PIDs in order of start; empty when no service has written the file yet.
  std::vector<pid_t> runs() const {
    std::vector<pid_t> pids;
    std::istringstream lines(readFile(ws / "runs").value_or(""));
    for (std::string line; std::getline(lines, line);) pids.push_back(std::stoi(line));
    return pids;
  }

  // GoogleTest builds a new fixture for each test, so no test sees the runs of another.
  TempFolder ws = makeWorkspace();
};

TEST_F(RestartTest, StartsAFailedServiceAgainWithADoublingWaitUpToTheMaximum) {
  counted("ze-f", "echo run $$\nexit 1");
  auto start = std::chrono::steady_clock::now();
  ToolResult result = runTool(ws, localrun({"--restart=on-failure", "--max-restarts", "2"}));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  // The whole log is compared, in order. With a limit of 2 the third failure brings no further
  // "Restarting" line, and the tool ends by itself.
  EXPECT_THAT(
      messages(result.Err),
      ElementsAre("Started process: ze-f", "Process finished with error: exit status 1",
                  "Restarting ze-f (1/2) in 1s after exit status 1", "Started process: ze-f",
                  "Process finished with error: exit status 1", "Restarting ze-f (2/2) in 2s after exit status 1",
                  "Started process: ze-f", "Process finished with error: exit status 1", "All processes stopped."));
  std::vector<pid_t> pids = runs();
  // Stops the test here on a wrong count, since the next check indexes three PIDs.
  ASSERT_EQ(pids.size(), 3u);
  // Each start printed its own output at its end.
  EXPECT_EQ(result.Out, fmt::format("run {}\nrun {}\nrun {}\n", pids[0], pids[1], pids[2]));
  // The two waits add up to 1s + 2s = 3s. There is only a lower bound, as a loaded machine may
  // take longer.
  EXPECT_GE(took, std::chrono::seconds(3));
}

struct PolicyCase {
  std::string Name;
  std::string Policy;
  int Exit;
  bool Restarted;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.Name; }

class RestartPolicyChoice : public RestartTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(RestartPolicyChoice, RestartsOnlyTheEndsItNames) {
  const PolicyCase& c = GetParam();
  counted("ze-f", fmt::format("exit {}", c.Exit));
  ToolResult result = runTool(ws, localrun({"--restart", c.Policy, "--max-restarts=1"}));
  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  std::string restarting = fmt::format("Restarting ze-f (1/1) in 1s after exit status {}", c.Exit);
  // The limit of 1 lets even "always" come to an end: exit status 0 gives one restart line and two
  // runs, while "no" gives none and one run.
  EXPECT_EQ(countOf(messages(result.Err), restarting), c.Restarted ? 1u : 0u) << result.Err;
  EXPECT_EQ(runs().size(), c.Restarted ? 2u : 1u) << result.Err;
}

INSTANTIATE_TEST_SUITE_P(Policies, RestartPolicyChoice,
                         ::testing::Values(PolicyCase{"NoAfterFailure", "no", 1, false},
                                           PolicyCase{"OnFailureAfterFailure", "on-failure", 2, true},
                                           PolicyCase{"OnFailureAfterSuccess", "on-failure", 0, false},
                                           PolicyCase{"AlwaysAfterSuccess", "always", 0, true}),
                         [](const auto& info) { return info.param.Name; });

TEST_F(RestartTest, ATerminationSignalCancelsThePendingRestart) {
  counted("ze-f", "exit 1");
  RunningTool tool = startTool(ws, localrun({"--restart=always"}));
  // Once this line is logged the restart is pending, so the signal arrives during the 1s wait. The
  // 5 is the limit when no --max-restarts is given.
  ASSERT_TRUE(tool.waitUntil([&] {
    return countOf(messages(tool.err()), "Restarting ze-f (1/5) in 1s after exit status 1") == 1;
  })) << tool.err();
  tool.signal(SIGTERM);
  ToolExit end = tool.finish();
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  // The tool has ended, and every child with it: the restart never came.
  EXPECT_EQ(countOf(messages(tool.err()), "Started process: ze-f"), 1u) << tool.err();
  // A start that the log left out would still show here.
  EXPECT_EQ(runs().size(), 1u);
}

// The script tells its starts apart by the lines in runs: the first finds 1 and exits with 1, the
// second finds 2 and becomes `sleep`.
TEST_F(RestartTest, TheStopPassKillsTheRestartedProcess) {
  // The first start fails; the second runs until it is killed.
  counted("ze-f", "[ $(wc -l < ../runs) -ge 2 ] && exec sleep 30\nexit 1");
  RunningTool tool = startTool(ws, localrun({"--restart=on-failure"}));
  ASSERT_TRUE(tool.waitUntil([&] { return countOf(messages(tool.err()), "Started process: ze-f") == 2; }))
      << tool.err();
  // The start may be logged before the script has written its PID, and `pids[1]` below needs both.
  ASSERT_TRUE(tool.waitUntil([&] { return runs().size() == 2; }));
  std::vector<pid_t> pids = runs();
  tool.signal(SIGTERM);
  ToolExit end = tool.finish();
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  std::vector<std::string> texts = messages(tool.err());
  // One handle per start: the ended first one fails to be killed, the second is killed.
  EXPECT_THAT(texts, Contains(fmt::format("Killing process with PID {}", pids[0])));
  EXPECT_THAT(texts,
              Contains(fmt::format("Failed to kill process with PID {}: os: process already finished", pids[0])));
  EXPECT_THAT(texts, Contains(fmt::format("Killing process with PID {}", pids[1])));
  EXPECT_THAT(texts, Contains("Process finished with error: signal: killed")) << tool.err();
  // A killed process counts as an error in the log, yet no second restart may follow while the
  // tool is stopping.
  EXPECT_THAT(texts, Not(Contains(::testing::StartsWith("Restarting ze-f (2/5)")))) << tool.err();
  EXPECT_TRUE(awaitProcessEnd(pids[1], std::chrono::seconds(2)));
}

}  // namespace
}  // namespace ze::e2e

// `ze-local localrun --grace DURATION` end to end: on SIGTERM the tool asks
// every service (and what they left behind) to end, and kills only what is
// still running when the grace is over.
#include "log_messages.h"
#include "tool_runner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <regex>
#include <sstream>

namespace ze::e2e {
namespace {

using ::testing::Contains;
using ::testing::Not;

class StopGraceTest : public ::testing::Test {
 protected:
  ToolOptions localrun(std::vector<std::string> flags) const { return localrunWith(ws, std::move(flags)); }

  void service(const std::string& name, const std::string& body) const { writeScript(ws / ("bin/" + name), body); }

  // The PID a script wrote to `file`, once written whole.
  static std::optional<pid_t> pidIn(const std::string& file) {
    auto text = readFile(file);
    if (!text || text->empty() || text->back() != '\n') return std::nullopt;
    return static_cast<pid_t>(std::stol(*text));
  }
  std::optional<pid_t> recordedPid(const std::string& name) const { return pidIn(ws / (name + ".pid")); }

  // Starts the tool and waits until every one of `names` has written its PID.
  std::vector<pid_t> startAndAwait(RunningTool& tool, const std::vector<std::string>& names) const {
    std::vector<pid_t> pids;
    EXPECT_TRUE(tool.waitUntil([&] {
      pids.clear();
      for (const auto& name : names)
        if (auto pid = recordedPid(name)) pids.push_back(*pid);
      return pids.size() == names.size();
    })) << tool.err();
    return pids;
  }

  TempFolder ws = makeWorkspace();
};

// A service that ends cleanly on SIGTERM, one that ignores it: the first
// ends by itself within the grace, the second is killed when it is over.
TEST_F(StopGraceTest, KillsOnlyWhatIsStillRunningWhenTheGraceEnds) {
  service("ze-clean",
          "echo $$ > ../ze-clean.pid\ntrap 'echo cleaned up; exit 0' TERM\n"
          "while :; do sleep 0.05; done");
  service("ze-stubborn", "trap '' TERM\necho $$ > ../ze-stubborn.pid\nexec sleep 30");
  RunningTool tool = startTool(ws, localrun({"--grace", "1500ms"}));
  std::vector<pid_t> pids = startAndAwait(tool, {"ze-clean", "ze-stubborn"});
  ASSERT_EQ(pids.size(), 2u);
  auto start = std::chrono::steady_clock::now();
  tool.signal(SIGTERM);
  ToolExit end = tool.finish();
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  std::vector<std::string> texts = messages(tool.err());
  ptrdiff_t received = indexOf(texts, "Received termination signal. Stopping all processes...");
  ptrdiff_t stopClean = indexOf(texts, fmt::format("Stopping process with PID {} (grace 1.5s)", pids[0]));
  ptrdiff_t stopStubborn = indexOf(texts, fmt::format("Stopping process with PID {} (grace 1.5s)", pids[1]));
  ptrdiff_t cleanEnd = indexOf(texts, "Process finished successfully: ze-clean");
  ptrdiff_t kill = indexOf(texts, fmt::format("Killing process with PID {}", pids[1]));
  ptrdiff_t stubbornEnd = indexOf(texts, "Process finished with error: signal: killed");
  EXPECT_TRUE(received >= 0 && received < stopClean && stopClean < stopStubborn) << tool.err();
  EXPECT_TRUE(stopStubborn < cleanEnd && cleanEnd < kill && kill < stubbornEnd) << tool.err();
  EXPECT_THAT(texts, Not(Contains(fmt::format("Killing process with PID {}", pids[0])))) << tool.err();
  EXPECT_EQ(tool.out(), "cleaned up\n");
  // The stubborn one lived until the grace was over.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
}

// Without --grace nothing changes: the stop pass kills at once.
TEST_F(StopGraceTest, ZeroGraceKillsAtOnceAsWithoutTheFlag) {
  service("ze-clean",
          "echo $$ > ../ze-clean.pid\ntrap 'echo cleaned up; exit 0' TERM\n"
          "while :; do sleep 0.05; done");
  RunningTool tool = startTool(ws, localrun({"--grace=0"}));
  std::vector<pid_t> pids = startAndAwait(tool, {"ze-clean"});
  ASSERT_EQ(pids.size(), 1u);
  tool.signal(SIGTERM);
  EXPECT_TRUE(tool.finish().exitedWith(0));
  std::vector<std::string> texts = messages(tool.err());
  EXPECT_THAT(texts, Contains(fmt::format("Killing process with PID {}", pids[0]))) << tool.err();
  EXPECT_THAT(texts, Contains("Process finished with error: signal: killed")) << tool.err();
  EXPECT_EQ(tool.out(), "");
}

// A worker that a service left behind gets the SIGTERM and the grace too.
TEST_F(StopGraceTest, AsksAnOrphanToEndAndGivesItTheGrace) {
  writeScript(ws / "worker.sh",
              "trap 'echo got-term > ../worker.term; exit 0' TERM\n"
              "echo $$ > ../worker.pid\nwhile :; do sleep 0.05; done");
  service("ze-parent", "sh -c 'sh ../worker.sh >/dev/null 2>&1 &'\necho $$ > ../ze-parent.pid\nexec sleep 30");
  RunningTool tool = startTool(ws, localrun({"--grace", "5s"}));
  std::vector<pid_t> pids = startAndAwait(tool, {"ze-parent", "worker"});
  ASSERT_EQ(pids.size(), 2u);
  tool.signal(SIGTERM);
  ToolExit end = tool.finish();
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  std::vector<std::string> texts = messages(tool.err());
  EXPECT_THAT(texts, Contains(fmt::format("Stopping orphaned process with PID {} (grace 5s)", pids[1]))) << tool.err();
  EXPECT_EQ(readFile(ws / "worker.term").value_or(""), "got-term\n") << tool.err();
  EXPECT_THAT(texts, Not(Contains(fmt::format("Killing orphaned process with PID {}", pids[1])))) << tool.err();
  EXPECT_TRUE(awaitProcessEnd(pids[1], 2s));
}

// One that ignores it is killed once the grace is over.
TEST_F(StopGraceTest, KillsAnOrphanThatIgnoresTheRequest) {
  writeScript(ws / "worker.sh", "trap '' TERM\necho $$ > ../worker.pid\nexec sleep 30");
  service("ze-parent", "sh -c 'sh ../worker.sh >/dev/null 2>&1 &'\necho $$ > ../ze-parent.pid\nexec sleep 30");
  RunningTool tool = startTool(ws, localrun({"--grace", "500ms"}));
  std::vector<pid_t> pids = startAndAwait(tool, {"ze-parent", "worker"});
  ASSERT_EQ(pids.size(), 2u);
  tool.signal(SIGTERM);
  EXPECT_TRUE(tool.finish().exitedWith(0));
  std::vector<std::string> texts = messages(tool.err());
  ptrdiff_t asked = indexOf(texts, fmt::format("Stopping orphaned process with PID {} (grace 500ms)", pids[1]));
  ptrdiff_t killed = indexOf(texts, fmt::format("Killing orphaned process with PID {}", pids[1]));
  EXPECT_TRUE(asked >= 0 && asked < killed) << tool.err();
  EXPECT_TRUE(awaitProcessEnd(pids[1], 2s));
}

// A second SIGINT, SIGTERM or SIGHUP while an hour's grace runs ends it at
// once: the service and the worker it left behind, both deaf to SIGTERM,
// are killed with the usual lines. A third signal changes nothing more.
TEST_F(StopGraceTest, ASecondSignalEndsTheGraceAtOnce) {
  for (int second : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(second));
    TempFolder run = makeWorkspace();
    writeScript(run / "worker.sh", "trap '' TERM\necho $$ > ../worker.pid\nexec sleep 30");
    writeScript(run / "bin/ze-stubborn",
                "trap '' TERM\nsh -c 'sh ../worker.sh >/dev/null 2>&1 &'\necho $$ > ../ze-stubborn.pid\nexec sleep 30");
    RunningTool tool = startTool(run, localrunWith(run, {"--grace", "1h"}));
    std::optional<pid_t> service;
    std::optional<pid_t> worker;
    ASSERT_TRUE(tool.waitUntil([&] {
      service = pidIn(run / "ze-stubborn.pid");
      worker = pidIn(run / "worker.pid");
      return service && worker;
    })) << tool.err();
    tool.signal(SIGTERM);
    std::string askedOrphan = fmt::format("Stopping orphaned process with PID {} (grace 1h)", *worker);
    ASSERT_TRUE(tool.waitUntil([&] { return tool.err().find(askedOrphan) != std::string::npos; })) << tool.err();
    tool.signal(second);
    tool.signal(SIGTERM);
    ToolExit end = tool.finish();

    EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
    std::vector<std::string> texts = messages(tool.err());
    EXPECT_EQ(countOf(texts, "Received termination signal. Stopping all processes..."), 1u) << tool.err();
    ptrdiff_t asked = indexOf(texts, fmt::format("Stopping process with PID {} (grace 1h)", *service));
    ptrdiff_t killed = indexOf(texts, fmt::format("Killing process with PID {}", *service));
    ptrdiff_t ended = indexOf(texts, "Process finished with error: signal: killed");
    ptrdiff_t killedOrphan = indexOf(texts, fmt::format("Killing orphaned process with PID {}", *worker));
    EXPECT_TRUE(asked >= 0 && asked < killed && killed < ended && ended < killedOrphan) << tool.err();
    EXPECT_EQ(countOf(texts, fmt::format("Killing process with PID {}", *service)), 1u) << tool.err();
    EXPECT_TRUE(awaitProcessEnd(*worker, 2s));
  }
}

// When the services have ended within the grace and only what they left
// behind is waited for, a second signal ends that wait too.
TEST_F(StopGraceTest, ASecondSignalEndsTheGraceOfWhatTheServicesLeftBehind) {
  writeScript(ws / "worker.sh", "trap '' TERM\necho $$ > ../worker.pid\nexec sleep 30");
  service("ze-clean",
          "sh -c 'sh ../worker.sh >/dev/null 2>&1 &'\necho $$ > ../ze-clean.pid\n"
          "trap 'exit 0' TERM\nwhile :; do sleep 0.05; done");
  RunningTool tool = startTool(ws, localrun({"--grace", "1h"}));
  std::vector<pid_t> pids = startAndAwait(tool, {"ze-clean", "worker"});
  ASSERT_EQ(pids.size(), 2u);
  tool.signal(SIGTERM);
  ASSERT_TRUE(tool.waitUntil([&] {
    return tool.err().find("Process finished successfully: ze-clean") != std::string::npos;
  })) << tool.err();
  ASSERT_FALSE(awaitProcessEnd(pids[1], 0ms)) << "the worker did not wait for the grace:\n" << tool.err();
  tool.signal(SIGINT);
  ToolExit end = tool.finish();
  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
  std::vector<std::string> texts = messages(tool.err());
  ptrdiff_t asked = indexOf(texts, fmt::format("Stopping orphaned process with PID {} (grace 1h)", pids[1]));
  ptrdiff_t killed = indexOf(texts, fmt::format("Killing orphaned process with PID {}", pids[1]));
  EXPECT_TRUE(asked >= 0 && asked < killed) << tool.err();
  EXPECT_TRUE(awaitProcessEnd(pids[1], 2s));
}

TEST_F(StopGraceTest, RefusesADurationItCannotRead) {
  ToolResult result = runTool(ws, localrun({"--grace", "5"}));
  EXPECT_TRUE(result.Exit.exitedWith(1)) << result.Exit.describe();
  EXPECT_THAT(result.Err, ::testing::HasSubstr("invalid duration \"5\""));
}

}  // namespace
}  // namespace ze::e2e

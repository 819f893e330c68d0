// The end summary of `ze-local localrun` end to end: with --summary, and
// always with --follow, a table of how each service ended follows every
// other line on standard error; without either, nothing is added.
#include "log_messages.h"
#include "tool_runner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <regex>
#include <sstream>

namespace ze::e2e {
namespace {

using ::testing::MatchesRegex;

const std::vector<std::string> header = {"SERVICE", "PID", "ENDED", "UPTIME", "RESTARTS", "DROPPED"};

// The table at the end of a log: the lines after the last stamped one,
// which must all be unstamped; each row's cells by column name.
struct Table {
  std::vector<std::string> Lines;
  std::map<std::string, std::map<std::string, std::string>> Rows;  // service -> column -> cell
  bool Trailing = false;                                           // every table line comes after every log line
};

Table tableOf(const std::string& err) {
  static const std::regex columnGap("  +");
  Table table;
  std::vector<std::string> texts = messages(err);
  auto first = std::find_if(texts.begin(), texts.end(), [](const auto& t) { return t.starts_with("<no prefix>"); });
  table.Trailing = std::all_of(first, texts.end(), [](const auto& t) { return t.starts_with("<no prefix>"); });
  for (auto at = first; at != texts.end(); ++at) table.Lines.push_back(at->substr(std::string("<no prefix>").size()));
  for (size_t i = 1; i < table.Lines.size(); ++i) {
    std::string line = table.Lines[i].substr(table.Lines[i].find_first_not_of(' '));
    std::vector<std::string> cells(std::sregex_token_iterator(line.begin(), line.end(), columnGap, -1), {});
    if (cells.size() != header.size()) continue;
    for (size_t c = 0; c < header.size(); ++c) table.Rows[cells[0]][header[c]] = cells[c];
  }
  return table;
}

class EndSummaryTest : public ::testing::Test {
 protected:
  const std::string sleeper = "ze-sleeper-with-a-long-name";

  ToolOptions localrun(std::vector<std::string> flags) const { return localrunWith(ws, std::move(flags)); }

  // Services that exit 0, exit 1, and one that runs until it is killed,
  // its PID in ../sleeper.pid.
  void threeServices() const {
    writeScript(ws / "bin/ze-ok", "echo ok");
    writeScript(ws / "bin/ze-bad", "echo bad >&2\nexit 1");
    writeScript(ws / ("bin/" + sleeper), "echo $$ > ../sleeper.pid\nexec sleep 30");
  }

  // Runs until the three have started and the two have ended, then stops
  // the tool with SIGTERM.
  RunningTool runAndStop(const ToolOptions& options) const {
    RunningTool tool = startTool(ws, options);
    EXPECT_TRUE(tool.waitUntil([&] {
      auto texts = messages(tool.err());
      return sleeperPid() != "" && std::count_if(texts.begin(), texts.end(),
                                                 [](const auto& t) { return t.starts_with("Process finished"); }) == 2;
    })) << tool.err();
    tool.signal(SIGTERM);
    ToolExit end = tool.finish();
    EXPECT_TRUE(end.exitedWith(0)) << end.describe();
    return tool;
  }

  // Empty until the sleeper has written the whole line.
  std::string sleeperPid() const {
    std::string text = readFile(ws / "sleeper.pid").value_or("");
    size_t end = text.find('\n');
    return end == std::string::npos ? "" : text.substr(0, end);
  }

  void expectThreeRows(const Table& table, const std::string& err) const {
    ASSERT_EQ(table.Lines.size(), 4u) << err;
    EXPECT_TRUE(table.Trailing) << err;
    EXPECT_THAT(table.Lines[0], MatchesRegex("SERVICE +PID +ENDED +UPTIME +RESTARTS +DROPPED")) << err;
    // Aligned: with the last column on the right, every line is as long.
    for (const auto& line : table.Lines) EXPECT_EQ(line.size(), table.Lines[0].size()) << err;
    auto rows = table.Rows;
    EXPECT_EQ(rows["ze-ok"]["ENDED"], "exit status 0") << err;
    EXPECT_EQ(rows["ze-bad"]["ENDED"], "exit status 1") << err;
    EXPECT_EQ(rows[sleeper]["ENDED"], "killed by the stop pass") << err;
    EXPECT_EQ(rows[sleeper]["PID"], sleeperPid()) << err;
    for (const auto& [name, row] : rows) {
      EXPECT_THAT(row.at("PID"), MatchesRegex("[1-9][0-9]*")) << name;
      EXPECT_THAT(row.at("UPTIME"), MatchesRegex("[0-9]+\\.[0-9]s")) << name;
      EXPECT_EQ(row.at("RESTARTS"), "0") << name;
      EXPECT_EQ(row.at("DROPPED"), "-") << name;
    }
  }

  TempFolder ws = makeWorkspace();
};

TEST_F(EndSummaryTest, FollowsTheStopInTheDefaultModeWithSummary) {
  threeServices();
  RunningTool tool = runAndStop(localrun({"--summary"}));
  expectThreeRows(tableOf(tool.err()), tool.err());
  // The services' output is printed at their ends as without the flag.
  EXPECT_TRUE(tool.out() == "bad\nok\n" || tool.out() == "ok\nbad\n") << tool.out();
}

TEST_F(EndSummaryTest, ComesWithFollowWithoutBeingAskedFor) {
  threeServices();
  RunningTool tool = runAndStop(localrun({"--follow"}));
  expectThreeRows(tableOf(tool.err()), tool.err());
  EXPECT_THAT(tool.out(), ::testing::HasSubstr(fmt::format("{:<{}} | ok\n", "ze-ok", sleeper.size())));
}

TEST_F(EndSummaryTest, FollowsAllProcessesStoppedWhenEveryServiceEnded) {
  writeScript(ws / "bin/ze-ok", "exit 0");
  writeScript(ws / "bin/ze-term", "kill -TERM $$");
  ToolResult result = runTool(ws, localrun({"--summary"}));
  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  Table table = tableOf(result.Err);
  EXPECT_TRUE(table.Trailing) << result.Err;
  std::vector<std::string> texts = messages(result.Err);
  EXPECT_EQ(texts.at(texts.size() - table.Lines.size() - 1), "All processes stopped.") << result.Err;
  EXPECT_EQ(table.Lines.size(), 3u) << result.Err;
  EXPECT_EQ(table.Rows["ze-ok"]["ENDED"], "exit status 0") << result.Err;
  EXPECT_EQ(table.Rows["ze-term"]["ENDED"], "signal: terminated") << result.Err;
}

TEST_F(EndSummaryTest, IsNotPrintedWithoutTheFlagsInTheDefaultMode) {
  threeServices();
  RunningTool tool = runAndStop(localrun({}));
  std::vector<std::string> texts = messages(tool.err());
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const auto& t) { return t.starts_with("<no prefix>"); }), 0)
      << tool.err();
  EXPECT_EQ(texts.back(), "Process finished with error: signal: killed") << tool.err();
}

TEST_F(EndSummaryTest, CountsTheBytesThatTheCaptureDropped) {
  // Capture memory for a quarter of the output, and nowhere to spill.
  writeScript(ws / "bin/ze-flood", "head -c 4194304 /dev/zero");
  ToolOptions options = localrun({"--summary"});
  options.Env = {{"ZE_LOCAL_CAPTURE_MEMORY", "1MiB"}, {"TMPDIR", ws / "no-such-folder"}};
  ToolResult result = runTool(ws, options, 30s);
  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  std::smatch logged;
  ASSERT_TRUE(std::regex_search(result.Err, logged, std::regex("Dropped (\\d+) bytes of ze-flood's stdout")))
      << result.Err;
  EXPECT_EQ(result.Out.size() + std::stoull(logged[1]), 4194304u);
  EXPECT_EQ(tableOf(result.Err).Rows["ze-flood"]["DROPPED"], logged[1].str()) << result.Err;
}

TEST_F(EndSummaryTest, CountsTheRestartsInTheRowOfTheLastStart) {
  // Fails twice, then runs until it is stopped.
  writeScript(ws / "bin/ze-flaky", "echo $$ >> ../runs\n[ $(wc -l < ../runs) -ge 3 ] && exec sleep 30\nexit 1");
  RunningTool tool = startTool(ws, localrun({"--summary", "--restart=on-failure"}));
  ASSERT_TRUE(tool.waitUntil([&] { return countOf(messages(tool.err()), "Started process: ze-flaky") == 3; }))
      << tool.err();
  ASSERT_TRUE(tool.waitUntil([&] {
    auto runs = readFile(ws / "runs").value_or("");
    return std::count(runs.begin(), runs.end(), '\n') == 3;
  }));
  tool.signal(SIGTERM);
  ToolExit end = tool.finish();
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  std::string runs = readFile(ws / "runs").value_or("");
  std::string lastPid = runs.substr(runs.rfind('\n', runs.size() - 2) + 1);
  lastPid.pop_back();
  Table table = tableOf(tool.err());
  ASSERT_EQ(table.Lines.size(), 2u) << tool.err();
  EXPECT_EQ(table.Rows["ze-flaky"]["PID"], lastPid) << tool.err();
  EXPECT_EQ(table.Rows["ze-flaky"]["ENDED"], "killed by the stop pass") << tool.err();
  EXPECT_EQ(table.Rows["ze-flaky"]["RESTARTS"], "2") << tool.err();
}

}  // namespace
}  // namespace ze::e2e

/*
 * Checks the closing table of how services ended, from its parts up to the whole: the text of an
 * uptime, the text of an ending, the aligned table and the EndSummary that gathers its rows.
 * EndSummary is told of each start and end by service name, and its rows() are what
 * endSummaryTable prints. The last test takes a restarted service through that whole path.
 */
#include "supervisor/end_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

namespace ze::supervisor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

struct UptimeCase {
  std::chrono::milliseconds Uptime;
  std::string Text;
};

TEST(DescribeUptime, CutsDownToTheUnitsThatMatter) {
  // Values are cut, not rounded: 850ms gives 0.8s and 59999ms gives 59.9s. Tenths show below a
  // minute, seconds below an hour and minutes from there on, so 1h 2min 59s loses its seconds.
  // Hours do not turn into days.
  const UptimeCase cases[] = {
      {0ms, "0.0s"},   {850ms, "0.8s"},       {1999ms, "1.9s"}, {59999ms, "59.9s"},         {60s, "1m00s"},
      {125s, "2m05s"}, {3599999ms, "59m59s"}, {1h, "1h00m"},    {1h + 2min + 59s, "1h02m"}, {100h + 5min, "100h05m"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeUptime(c.Uptime), c.Text) << c.Uptime.count() << "ms";
}

struct EndingCase {
  std::string Name;
  // Holds an error instead of a status when the end could not be collected; the error's message is
  // then the text.
  Result<os::ExitStatus> Status;
  StopPassKill Kill;
  std::string Text;
};

TEST(DescribeEnding, TellsTheStopPassKillFromTheServicesOwnEnd) {
  // The stop pass is named only when both signs agree: the service died of SIGKILL and the pass
  // had sent the kill. With one of them alone, the status speaks for itself.
  const EndingCase cases[] = {
      {"success", os::ExitStatus::exited(0), StopPassKill::no, "exit status 0"},
      {"failure", os::ExitStatus::exited(1), StopPassKill::no, "exit status 1"},
      {"killed by someone else", os::ExitStatus::signaled(SIGKILL, false), StopPassKill::no, "signal: killed"},
      {"killed by the stop pass", os::ExitStatus::signaled(SIGKILL, false), StopPassKill::yes,
       "killed by the stop pass"},
      // The kill was sent, but the service had ended by itself first.
      {"ended before the kill", os::ExitStatus::exited(3), StopPassKill::yes, "exit status 3"},
      {"stopped by SIGTERM", os::ExitStatus::signaled(SIGTERM, false), StopPassKill::no, "signal: terminated"},
      {"core dump", os::ExitStatus::signaled(SIGSEGV, true), StopPassKill::no,
       "signal: segmentation fault (core dumped)"},
      {"not collected", fail("context deadline exceeded"), StopPassKill::yes, "context deadline exceeded"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeEnding(c.Status, c.Kill), c.Text) << c.Name;
}

std::vector<std::string> linesOf(const std::string& table) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = table.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(table.substr(start, end - start));
  // After the loop, start stands just behind the last newline, so it equals the size only if no
  // text follows.
  EXPECT_EQ(start, table.size()) << "the table ends with a newline";
  return lines;
}

TEST(EndSummaryTable, AlignsEveryColumnToItsWidestCell) {
  // The 21 characters of the longest name and the 6 digits of 123456 set the widths of their
  // columns. Numbers and uptimes are aligned right, names and endings left. No dropped bytes show
  // as a dash, but no restarts as 0.
  std::vector<ServiceEnd> rows = {
      {"ze-a", 101, "exit status 0", 850ms, 0, 0},
      {"ze-a-much-longer-name", 123456, "killed by the stop pass", 125s, 2, 0},
      {"ze-mail", 7, "exit status 1", 1h + 2min, 12, 1048576},
  };
  EXPECT_THAT(linesOf(endSummaryTable(rows)),
              ElementsAre("SERVICE                   PID  ENDED                    UPTIME  RESTARTS  DROPPED",
                          "ze-a                      101  exit status 0              0.8s         0        -",
                          "ze-a-much-longer-name  123456  killed by the stop pass   2m05s         2        -",
                          "ze-mail                     7  exit status 1             1h02m        12  1048576"));
}

TEST(EndSummaryTable, ShowsAServiceThatNeverStartedAndEscapesNames) {
  // A missing PID or uptime shows as a dash, while an uptime that is known to be 0ms shows as
  // 0.0s.
  std::vector<ServiceEnd> rows = {
      {"ze-\x1b[2Jx", std::nullopt, "failed to start", std::nullopt, 1, 0},
      {"ze-é", 42, "signal: terminated", 0ms, 0, 5},
  };
  // The escape is shown, not sent; "é" takes one column, not two bytes' worth.
  EXPECT_THAT(linesOf(endSummaryTable(rows)),
              ElementsAre("SERVICE      PID  ENDED               UPTIME  RESTARTS  DROPPED",
                          "ze-\\x1b[2Jx    -  failed to start          -         1        -",
                          "ze-é          42  signal: terminated    0.0s         0        5"));
}

TEST(EndSummaryTable, IsAHeaderAloneWithoutServices) {
  // With no rows, the titles themselves set the widths.
  EXPECT_EQ(endSummaryTable({}), "SERVICE  PID  ENDED  UPTIME  RESTARTS  DROPPED\n");
}

TEST(EndSummary, KeepsOneRowPerServiceWithTheLastStartAndTheRestartsCounted) {
  // ze-b starts three times, which makes two restarts, and drops 3 + 4 = 7 bytes. The failed third
  // start counts as a restart and replaces the PID, uptime and ending of the one before. Rows come
  // sorted by name, although ze-b started first.
  EndSummary summary;
  summary.started("ze-b", 10);
  summary.started("ze-a", 20);
  summary.ended("ze-b", "exit status 1", 100ms, 3);
  summary.started("ze-b", 11);
  summary.ended("ze-a", "exit status 0", 2s, 0);
  summary.ended("ze-b", "exit status 1", 200ms, 4);
  summary.started("ze-b", std::nullopt);  // the second restart fails to start
  auto rows = summary.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Service, "ze-a");
  EXPECT_EQ(rows[0].PID, 20);
  EXPECT_EQ(rows[0].Ending, "exit status 0");
  EXPECT_EQ(rows[0].Uptime, 2s);
  EXPECT_EQ(rows[0].Restarts, 0);
  EXPECT_EQ(rows[1].Service, "ze-b");
  EXPECT_EQ(rows[1].PID, std::nullopt);
  EXPECT_EQ(rows[1].Ending, "failed to start");
  EXPECT_EQ(rows[1].Uptime, std::nullopt);
  EXPECT_EQ(rows[1].Restarts, 2);
  EXPECT_EQ(rows[1].Dropped, 7u) << "the bytes dropped by every start";
}

TEST(EndSummary, ShowsTheLastStartOfARestartedServiceAfterItEnded) {
  EndSummary summary;
  summary.started("ze-r", 1);
  summary.ended("ze-r", "exit status 1", 1s, 0);
  summary.started("ze-r", 2);
  // The second start has already cleared the "exit status 1" of the first.
  EXPECT_EQ(summary.rows().at(0).Ending, "") << "a start not yet ended has no ending";
  summary.ended("ze-r", "killed by the stop pass", 3s, 0);
  EXPECT_THAT(linesOf(endSummaryTable(summary.rows())),
              ElementsAre("SERVICE  PID  ENDED                    UPTIME  RESTARTS  DROPPED",
                          "ze-r       2  killed by the stop pass    3.0s         1        -"));
}

}  // namespace
}  // namespace ze::supervisor

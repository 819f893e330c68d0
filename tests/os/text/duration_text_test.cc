/*
 * Checks the two directions between duration text and milliseconds: which spellings parseDuration
 * takes or refuses, and which text describeDuration picks for a value. The last test joins them by
 * parsing each described text again and comparing the counts.
 */
#include "os/text/duration_text.h"

#include <gtest/gtest.h>

namespace ze::os {
namespace {

using std::chrono::milliseconds;

TEST(ParseDuration, ReadsANumberWithItsUnit) {
  // A bare 0 needs no unit, whereas "5" is refused below. The count holds whole milliseconds, so
  // 0.4ms comes out as 0.
  const std::vector<std::pair<std::string, long long>> cases = {
      {"0", 0},      {"0s", 0},      {"5s", 5000},    {"500ms", 500}, {"1.5s", 1500},
      {".25s", 250}, {"2m", 120000}, {"1h", 3600000}, {"0.4ms", 0},   {"30s", 30000},
  };
  for (const auto& [text, ms] : cases) {
    auto parsed = parseDuration(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->count(), ms) << text;
  }
}

TEST(ParseDuration, RefusesWhatIsNotADuration) {
  for (std::string text : {"", "5", "s", "5 s", "-5s", "5sec", "1.2.3s", "5S", "ms", "1e3ms", "5s5"}) {
    auto parsed = parseDuration(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), "invalid duration \"" + text + "\"");
  }
  // Well formed, but 360,000,000,000 ms: it fails on its size, with a message of its own.
  auto huge = parseDuration("100000h");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "duration \"100000h\" is too long");
}

TEST(DescribeDuration, UsesTheShortestForm) {
  EXPECT_EQ(describeDuration(milliseconds(0)), "0ms");
  EXPECT_EQ(describeDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(describeDuration(milliseconds(5000)), "5s");
  EXPECT_EQ(describeDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(describeDuration(milliseconds(90000)), "90s");
}

// Below an hour every form stays as it was; from an hour on the largest
// unit that holds the duration whole is taken, and what parseDuration
// reads back is the same duration.
TEST(DescribeDuration, WritesAnHourAndMoreInTheLargestWholeUnit) {
  // 5400000 is 1.5 hours, not a whole number, so it becomes 90m; 3601000 fits neither hours nor
  // minutes and stays in seconds. 600000 is ten whole minutes, yet below an hour it remains 600s.
  const std::vector<std::pair<long long, std::string>> cases = {
      {3599000, "3599s"}, {3599500, "3599.5s"}, {3600000, "1h"},    {7200000, "2h"},      {86400000, "24h"},
      {5400000, "90m"},   {3660000, "61m"},     {3601000, "3601s"}, {3600500, "3600.5s"}, {600000, "600s"},
  };
  for (const auto& [ms, text] : cases) {
    EXPECT_EQ(describeDuration(milliseconds(ms)), text) << ms;
    auto parsed = parseDuration(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->count(), ms) << text;
  }
}

}  // namespace
}  // namespace ze::os

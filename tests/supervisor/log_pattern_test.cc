#include "supervisor/log_pattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex.h>

#include <random>

namespace ze::supervisor {
namespace {

using ::testing::ElementsAreArray;
using ::testing::Optional;

struct LiteralsCase {
  std::string Pattern;
  std::optional<std::vector<std::string>> Literals;
};

TEST(RequiredLiterals, TakesOnlyTextEveryMatchHolds) {
  using L = std::vector<std::string>;
  const LiteralsCase cases[] = {
      {"timeout", L{"timeout"}},
      {"conn.*refused", L{"refused"}},
      {"error|fatal", L{"error", "fatal"}},
      {"colou?r", L{"colo"}},            // the u may be missing
      {"ab*c", L{"a"}},                  // so may the b
      {"x{2,}yz", L{"yz"}},
      {"go+gle", L{"gle"}},              // "go" and "gle" apart: "goog" holds no "gog"
      {"a[bc]defg", L{"defg"}},
      {"[]|x]abc", L{"abc"}},            // a bracket's | and ] are no syntax
      {"(a|b)cde", L{"cde"}},
      {"(x|y)|zz", std::nullopt},        // a branch of groups alone
      {"^[0-9]+$", std::nullopt},
      {"a|", std::nullopt},              // the empty branch matches anything
      {"\\.log", L{"log"}},
      {"(unclosed", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(requiredLiterals(c.Pattern), c.Literals) << c.Pattern;
}

// The prefilter never hides a match: for random lines and a table of
// patterns, the lines that hold a literal and match are the lines regexec
// alone finds.
TEST(LogPattern, FindsWhatRegexecAloneFinds) {
  const char* patterns[] = {"ab", "a.c", "b+a", "(ab|ba)c", "^ab", "c$", "a|bb|ccc", "a?b?c", "[ab]c{2}",
                            "(a|b)*c", "abc|^b", "a(b|c)a", "x", "[ab]+c?", "x*", "[bc]{2}", "^[ax]+$", "(a|b)x?(c| )"};
  std::mt19937 random(7);
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i) {
    std::string line;
    for (int n = static_cast<int>(random() % 12); n > 0; --n) line.push_back("abcx "[random() % 5]);
    lines.push_back(line);
  }
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  for (const char* pattern : patterns) {
    auto compiled = LogPattern::compile(pattern);
    ASSERT_TRUE(compiled) << pattern;
    regex_t plain;
    ASSERT_EQ(::regcomp(&plain, pattern, REG_EXTENDED | REG_NOSUB), 0);
    std::vector<size_t> expected;
    std::vector<size_t> found;
    LogPattern::SearchState state;
    size_t start = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (::regexec(&plain, lines[i].c_str(), 0, nullptr, 0) == 0) expected.push_back(i);
      size_t end = start + lines[i].size();
      size_t candidate = compiled->nextCandidate(text, start, state);
      if (candidate != std::string::npos && candidate <= end && compiled->matches(lines[i])) found.push_back(i);
      start = end + 1;
    }
    ::regfree(&plain);
    EXPECT_THAT(found, ElementsAreArray(expected)) << pattern;
  }
}

TEST(LogPattern, MatchesTextWithNulBytesAndTellsABadPattern) {
  auto pattern = LogPattern::compile("b$");
  ASSERT_TRUE(pattern);
  EXPECT_TRUE(pattern->matches(std::string_view("a\0b", 3)));
  EXPECT_FALSE(pattern->matches(std::string_view("ab\0", 3)));
  auto bad = LogPattern::compile("a(");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("invalid --grep pattern: "));
}

}  // namespace
}  // namespace ze::supervisor

#include "supervisor/log_pattern.h"

#include "supervisor/log_record.h"
#include "supervisor/re2_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex.h>

#include <random>
#include <string_view>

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
      {"colou?r", L{"colo"}},  // the u may be missing
      {"ab*c", L{"a"}},        // so may the b
      {"x{2,}yz", L{"yz"}},
      {"go+gle", L{"gle"}},  // "go" and "gle" apart: "goog" holds no "gog"
      {"ab+?cd", L{"cd"}},   // "b+?" may match nothing
      {"a[bc]defg", L{"defg"}},
      {"[]|x]abc", L{"abc"}},  // a bracket's | and ] are no syntax
      {"(a|b)cde", L{"cde"}},
      {"(x|y)|zz", std::nullopt},  // a branch of groups alone
      {"^[0-9]+$", std::nullopt},
      {"a|", std::nullopt},  // the empty branch matches anything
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
  const char* patterns[] = {"ab",       "a.c",     "b+a",      "(ab|ba)c", "^ab",     "c$",
                            "a|bb|ccc", "a?b?c",   "[ab]c{2}", "(a|b)*c",  "abc|^b",  "a(b|c)a",
                            "x",        "[ab]+c?", "x*",       "[bc]{2}",  "^[ax]+$", "(a|b)x?(c| )"};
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

// A buffer as the reader holds it: records of both streams and lines not
// in the record format, which are text from their start.
struct Buffer {
  std::string Text;
  std::vector<std::pair<size_t, size_t>> Lines;  // start and end (at the newline) of each
  std::vector<std::string_view> Texts;           // what the pattern is matched against
};

Buffer makeBuffer(const std::vector<std::string>& texts) {
  const std::string stamp = "2026-12-21T22:00:17.123Z";
  Buffer buffer;
  for (size_t i = 0; i < texts.size(); ++i) {
    size_t start = buffer.Text.size();
    if (i % 3 != 2) buffer.Text += log_record::header(stamp, i % 3 == 0 ? OutputStream::out : OutputStream::err);
    buffer.Text += texts[i];
    buffer.Lines.emplace_back(start, buffer.Text.size());
    buffer.Text += '\n';
  }
  for (auto [start, end] : buffer.Lines) {
    std::string_view line(buffer.Text.data() + start, end - start);
    auto record = log_record::parse(line);
    buffer.Texts.push_back(record ? record->Text : line);
  }
  return buffer;
}

// The lines (by index) whose text regcomp's reading of `pattern` matches.
std::vector<size_t> regexecLines(const std::string& pattern, const Buffer& buffer) {
  regex_t plain;
  if (::regcomp(&plain, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return {};
  std::vector<size_t> lines;
  for (size_t i = 0; i < buffer.Texts.size(); ++i) {
    regmatch_t range{0, static_cast<regoff_t>(buffer.Texts[i].size())};
    if (::regexec(&plain, buffer.Texts[i].data(), 1, &range, REG_STARTEND) == 0) lines.push_back(i);
  }
  ::regfree(&plain);
  return lines;
}

// The lines of `wanted` that a search from each line's start, as the reader
// makes it, passes over: `next` gives the first candidate from a position.
template <typename Next>
std::vector<size_t> missedLines(const Buffer& buffer, const std::vector<size_t>& wanted, Next next) {
  std::vector<size_t> missed;
  for (size_t i : wanted) {
    auto [start, end] = buffer.Lines[i];
    size_t candidate = next(start);
    if (candidate == std::string::npos || candidate > end) missed.push_back(i);
  }
  return missed;
}

// Random small expressions over the constructs of POSIX ERE, with the
// characters of the texts and of the header's stream words.
class PatternGrammar {
 public:
  explicit PatternGrammar(unsigned seed) : random_(seed) {}

  std::string expression(int depth = 0) {
    std::string out = branch(depth);
    while (pick(4) == 0) out += "|" + branch(depth);
    return out;
  }

 private:
  size_t pick(size_t n) { return random_() % n; }

  std::string branch(int depth) {
    std::string out = pick(5) == 0 ? "^" : "";
    for (size_t n = pick(4); n > 0; --n) out += piece(depth);
    if (pick(8) == 0) out += "$";
    return out;
  }

  std::string piece(int depth) {
    std::string out = atom(depth);
    const char* quantifiers[] = {"*", "+", "?", "{2}", "{1,}", "{0,2}", "{,2}", "{0}", "**", "+?", "{1}{2}"};
    if (pick(3) == 0) out += quantifiers[pick(std::size(quantifiers))];
    return out;
  }

  std::string atom(int depth) {
    switch (pick(depth < 2 ? 9 : 7)) {
      case 0:
        return ".";
      case 1:
      case 2:
        return bracket();
      case 3:
        return std::string(1, "^$"[pick(2)]);  // an anchor inside a branch
      case 7:
      case 8:
        return "(" + (pick(6) == 0 ? "" : expression(depth + 1)) + ")";
      default:
        return std::string(1, "about -\xe9"[pick(8)]);
    }
  }

  std::string bracket() {
    const char* items[] = {"a",         "b",     "-",     "a-c", "]", " ",   "[:alpha:]",
                           "[:space:]", "[.a.]", "[=b=]", "t-u", "^", "\xe9"};
    std::string out = pick(3) == 0 ? "[^" : "[";
    if (pick(5) == 0) out += "]";
    for (size_t n = 1 + pick(3); n > 0; --n) {
      std::string item = items[pick(std::size(items))];
      if (item != "]" && item != "^") out += item;
    }
    if (pick(5) == 0) out += "-";
    return out + "]";
  }

  std::mt19937 random_;
};

std::vector<std::string> randomTexts(std::mt19937& random, size_t count) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    // With a NUL and a byte above ASCII, each a character of its own.
    for (size_t n = random() % 10; n > 0; --n) text.push_back(std::string_view("abotu -]\0\xe9", 10)[random() % 10]);
    texts.push_back(text);
  }
  return texts;
}

// Neither RE2 nor regexec as the searcher of the whole buffer may pass over
// a line whose text regexec matches, whatever the pattern: a table of the
// constructs that RE2 and regcomp could read apart, then random ones.
TEST(LogPattern, SearcherMissesNoLineRegexecMatches) {
  // clang-format off
  std::vector<std::string> patterns = {
      "", "x|", "(|a)", "()", "()a", "(a|)+", "(a*)*", "(a|b){0}c",                      // empty branches and groups
      "a**", "a+*", "a{2}{3}", "a{0}b", "a{,2}b", "a{,}t", "a{1001}",                     // repetitions
      "a$b", "a$|b", "$", "$^", "^", "^$", "^a|b", "a|^b", "a|^", "^(a|b)t?", "^ *$",      // anchors
      "^^a", "x*^a", "(^)*a", "(^a)", "(a|^b)", "^[a-z]+ ", "^[^ ]*$", "ou?t a",          // anchors and the header
      "[a-]", "[]a]", "[^]a]", "[]-a]", "[--a]", "[%--]", "[^a]", "[^ ]", "[.]",          // brackets
      "[[.a.]]", "[[=a=]]", "[[:alpha:]]+$", "[[:space:]]", "[[:space:][=b=]]*$",         // classes
      "[[:space:]]**.{,2}()$", ".", "^.$", "a.b", "o*u", "t(b?b?$|x){2}",                 // newlines, a repeated $
      "[\\]", "[\\a]", "a\\|b", "\\(a\\)", "(a)\\1", "\\<a", "a\\b", "t\n|a",                 // escapes, a newline
  };
  // clang-format on
  PatternGrammar grammar(11);
  for (int i = 0; i < 3000; ++i) patterns.push_back(grammar.expression());
  std::mt19937 random(5);
  Buffer buffer = makeBuffer(randomTexts(random, 400));
  int servedByRe2 = 0;
  for (const std::string& pattern : patterns) {
    auto compiled = LogPattern::compile(pattern);
    if (!compiled) continue;  // regcomp's error, shown to the user
    std::vector<size_t> wanted = regexecLines(pattern, buffer);
    LogPattern::SearchState state;
    auto viaPattern = [&](size_t from) { return compiled->nextCandidate(buffer.Text, from, state); };
    EXPECT_THAT(missedLines(buffer, wanted, viaPattern), ::testing::IsEmpty()) << '"' << pattern << '"';
    // RE2 checked on every pattern it is given, literals or not.
    auto expression = re2SearchPattern(pattern);
    auto re2 = expression ? Re2Search::compile(*expression) : std::nullopt;
    if (!re2) continue;
    ++servedByRe2;
    auto viaRe2 = [&](size_t from) { return re2->find(buffer.Text, from); };
    EXPECT_THAT(missedLines(buffer, wanted, viaRe2), ::testing::IsEmpty()) << '"' << pattern << "\" as " << *expression;
  }
  // Most of the patterns above are RE2's, or the check says little.
  EXPECT_GT(servedByRe2, static_cast<int>(patterns.size()) / 2);
}

struct FallbackCase {
  std::string Pattern;
  std::string Text;  // a line's text that regexec matches
  Prefilter Expected;
};

// Where RE2 would read a pattern more strictly than regcomp, RE2 given the
// pattern as it is misses a line (or takes no such pattern), and the line
// is found another way.
TEST(LogPattern, FallsBackWhereRe2ReadsThePatternOtherwise) {
  const FallbackCase cases[] = {
      {"a{,2}x", "aax", Prefilter::regexec},                      // RE2: the characters "{,2}"
      {"a{,}x", "aax", Prefilter::regexec},                       // the same
      {"[[.a.]]", "a", Prefilter::regexec},                       // RE2: "[", "." or "a", then "]"
      {"[[=b=]]", "b", Prefilter::regexec},                       // the same with "="
      {"[a]{1001}", std::string(1001, 'a'), Prefilter::regexec},  // beyond RE2's count
      {"\xe9-|\xe9", "a\xe9", Prefilter::regexec},                // RE2 misses it: a byte above ASCII in two branches
      {"[\xe9]|[\xe9]", "a\xe9", Prefilter::regexec},             // the same in brackets
      {"[\\n]", "n", Prefilter::none},                            // regcomp: a backslash or an n; RE2: a newline
      {"(a)\\1", "aa", Prefilter::none},                          // a back-reference
      {"\\<[ab]", "a", Prefilter::none},                          // a word start
      {"(^a)", "a", Prefilter::none},     // "^" inside a group: the text's start after the header
      {"x*^[ab]", "a", Prefilter::none},  // "^" after a piece that may match nothing
      {"^a", "a", Prefilter::re2},        // "^" at a branch's start, RE2's with the header's end for it
      {"b|^a", "a", Prefilter::re2},
      {"t(c?c?$|x){2}", "tccc", Prefilter::literals},  // "$" in a repeated group, which regexec reads lightly
  };
  for (const auto& c : cases) {
    Buffer buffer = makeBuffer({"zzz", c.Text});  // the second line is a record of standard error
    auto raw = Re2Search::compile(c.Pattern);
    EXPECT_TRUE(!raw || raw->find(buffer.Text, 0) == std::string::npos) << c.Pattern;
    auto compiled = LogPattern::compile(c.Pattern);
    ASSERT_TRUE(compiled) << c.Pattern;
    EXPECT_EQ(compiled->prefilter(), c.Expected) << c.Pattern;
    LogPattern::SearchState state;
    auto next = [&](size_t from) { return compiled->nextCandidate(buffer.Text, from, state); };
    EXPECT_EQ(regexecLines(c.Pattern, buffer), std::vector<size_t>{1}) << c.Pattern;
    EXPECT_THAT(missedLines(buffer, {1}, next), ::testing::IsEmpty()) << c.Pattern;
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

/*
 * Checks how a service's output is cut into prefixed lines and how the prefix is made.
 * LinePrefixer takes output in chunks split anywhere, appends finished lines to the caller's text
 * and keeps the unfinished rest until flush or discard. linePrefix pads and escapes the service's
 * name and, with colour on, marks standard error.
 */
#include "supervisor/line_prefixer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace ze::supervisor {
namespace {

struct FeedCase {
  // Becomes part of the test's name, so GoogleTest needs it unique and without spaces or
  // punctuation.
  std::string Name;
  std::vector<std::string> Chunks;  // fed one after the other
  std::string Shown;                // what the feeds give, before any flush
  std::string Flushed;              // what a flush then adds
};

class LinePrefixerFeed : public ::testing::TestWithParam<FeedCase> {};

TEST_P(LinePrefixerFeed, GivesWholeLinesAndKeepsTheRest) {
  LinePrefixer lines("a | ");
  std::string shown;
  for (const auto& chunk : GetParam().Chunks) lines.feed(chunk, shown);
  EXPECT_EQ(shown, GetParam().Shown);
  std::string flushed;
  lines.flush(flushed);
  EXPECT_EQ(flushed, GetParam().Flushed);
  // Holds after every flush, also when there was no rest to give out.
  EXPECT_FALSE(lines.hasPartial());
}

const std::string maxLine(LinePrefixer::maxLine, 'x');

// A newline right after a line of maximum length adds no empty line, even in a chunk of its own;
// two bytes more become a second line, "yz". The explicit lengths keep the NUL: 6 bytes of input,
// and 10 with the four of the prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinePrefixerFeed,
    ::testing::Values(FeedCase{"OneLine", {"one\n"}, "a | one\n", ""},
                      FeedCase{"SeveralInOneChunk", {"one\ntwo\n\nthree\n"}, "a | one\na | two\na | \na | three\n", ""},
                      FeedCase{"LineSplitOverChunks", {"on", "e\ntw", "o\n"}, "a | one\na | two\n", ""},
                      FeedCase{"PartialKeptUntilFlushed", {"one\npart"}, "a | one\n", "a | part\n"},
                      FeedCase{"CarriageReturnAndNulPassUnchanged",
                               {std::string("a\rb\0c\n", 6)},
                               std::string("a | a\rb\0c\n", 10),
                               ""},
                      FeedCase{"LineOfExactlyTheMaximumStaysWhole", {maxLine + "\n"}, "a | " + maxLine + "\n", ""},
                      FeedCase{"MaximumReachedAcrossChunksThenNewline",
                               {maxLine.substr(0, 10), maxLine.substr(10), "\n"},
                               "a | " + maxLine + "\n",
                               ""},
                      FeedCase{"OneByteOverTheMaximumIsSplit", {maxLine + "yz\n"}, "a | " + maxLine + "\na | yz\n", ""},
                      FeedCase{"LongPartialIsSplitAndTheRestKept",
                               {maxLine + maxLine + "tail"},
                               "a | " + maxLine + "\na | " + maxLine + "\n",
                               "a | tail\n"}),
    [](const auto& info) { return info.param.Name; });

TEST(LinePrefixer, DiscardForgetsTheLineBegunAndGivesItsLength) {
  LinePrefixer lines("a | ");
  std::string shown;
  lines.feed("done\nbegun", shown);
  // Counts the 5 bytes of "begun" alone, without the prefix or the finished line. The next feed
  // then starts a fresh line.
  EXPECT_EQ(lines.discard(), 5u);
  lines.feed("next\n", shown);
  EXPECT_EQ(shown, "a | done\na | next\n");
}

TEST(LinePrefix, PadsTheNameWithoutColour) {
  // The name is padded to 7 columns before " | ". The width is a minimum: a longer name is not
  // cut, as the third case shows.
  EXPECT_EQ(linePrefix("ze-a", 7, OutputStream::out, Colour::no), "ze-a    | ");
  EXPECT_EQ(linePrefix("ze-a", 7, OutputStream::err, Colour::no), "ze-a    | ");
  EXPECT_EQ(linePrefix("ze-longer", 4, OutputStream::out, Colour::no), "ze-longer | ");
}

TEST(LinePrefix, EscapesControlCharactersInTheName) {
  const std::string name = "ze-\x1b]52;c;aGk=\a\r\n";
  const std::string shown = R"(ze-\x1b]52;c;aGk=\a\r\n)";
  EXPECT_EQ(linePrefix(name, 0, OutputStream::out, Colour::no), shown + " | ");
  // Padding counts the escaped form, so a width two above its length adds exactly two spaces.
  EXPECT_EQ(linePrefix(name, shown.size() + 2, OutputStream::out, Colour::no), shown + "   | ");
  std::string coloured = linePrefix(name, 0, OutputStream::err, Colour::yes);
  EXPECT_NE(coloured.find(shown + "\x1b[0m "), std::string::npos) << coloured;
  // The prefix's own colour codes begin with ESC and "[", so a search for ESC and "]" can only hit
  // the name's raw sequence.
  for (std::string_view raw : {"\x1b]", "\a", "\r", "\n"}) EXPECT_EQ(coloured.find(raw), std::string::npos) << raw;
}

TEST(LinePrefix, ColoursTheNameTheSameEachTimeAndMarksStandardError) {
  std::string out = linePrefix("ze-auth", 8, OutputStream::out, Colour::yes);
  EXPECT_EQ(out, linePrefix("ze-auth", 8, OutputStream::out, Colour::yes));
  // rfind from position 0 asks whether the text starts with the escape.
  ASSERT_EQ(out.rfind("\x1b[", 0), 0u) << out;
  EXPECT_NE(out.find("ze-auth \x1b[0m | "), std::string::npos) << out;
  std::string err = linePrefix("ze-auth", 8, OutputStream::err, Colour::yes);
  EXPECT_EQ(err.substr(0, err.find("ze-auth")), out.substr(0, out.find("ze-auth")));  // same colour
  // On standard error a bold red "!" stands in the place of the bar.
  EXPECT_NE(err.find("\x1b[1;31m!\x1b[0m "), std::string::npos) << err;
  EXPECT_EQ(err.find('|'), std::string::npos) << err;
}

TEST(LinePrefix, GivesDifferentNamesDifferentColours) {
  std::vector<std::string> names = {"ze-auth", "ze-mail", "ze-web", "ze-api", "ze-files", "ze-chat"};
  std::set<std::string> colours;
  for (const auto& name : names) {
    std::string prefix = linePrefix(name, 0, OutputStream::out, Colour::yes);
    // Everything up to the first "m" is the colour code, which that letter ends.
    colours.insert(prefix.substr(0, prefix.find('m') + 1));
  }
  // Different names may share a colour; six of them must give at least three.
  EXPECT_GT(colours.size(), 2u);
}

}  // namespace
}  // namespace ze::supervisor

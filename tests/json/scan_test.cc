// The text helpers the JSON reader shares with the configuration readers.
#include "json/scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ze::json {
namespace {

TEST(JsonText, AppendUtf8EncodesEachLengthAtItsBoundaries) {
  const struct {
    std::uint32_t Code;
    std::string UTF8;
  } cases[] = {
      {0x00, std::string(1, '\0')},   {0x7F, "\x7F"},           {0x80, "\xC2\x80"},       {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},        {0xFFFD, "\xEF\xBF\xBD"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    appendUtf8(out, c.Code);
    EXPECT_EQ(out, "x" + c.UTF8) << std::hex << c.Code;
    // What is appended is one whole valid sequence.
    const auto* p = reinterpret_cast<const unsigned char*>(out.data()) + 1;
    EXPECT_EQ(utf8SequenceLength(p, p + c.UTF8.size()), c.UTF8.size()) << std::hex << c.Code;
  }
}

TEST(JsonText, HexQuadReadsExactlyFourDigitsAtItsOffset) {
  const struct {
    std::string Text;
    std::size_t At;
    std::optional<std::uint32_t> Value;
  } cases[] = {
      {"00e9", 0, 0xE9},   {"\\uD83D", 2, 0xD83D}, {"aBcD", 0, 0xABCD}, {"12345", 1, 0x2345},
      {"FFFF", 0, 0xFFFF}, {"12g4", 0, {}},        {"123", 0, {}},      {"1234", 1, {}},
      {"1234", 4, {}},     {"1234", 9, {}},        {"+123", 0, {}},     {" 123", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hexQuad(c.Text, c.At), c.Value) << c.Text << " at " << c.At;
}

TEST(JsonText, Utf8SequenceLengthRefusesWhatIsNotOneValidSequence) {
  const struct {
    std::string Bytes;
    std::size_t Length;
  } cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xC0\xAF", 0},          // overlong
      {"\xE0\x80\xAF", 0},      // overlong
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xE2\x82", 0},          // cut short
      {"\x80", 0},              // a lone continuation byte
      {"\xC3\x28", 0},          // no continuation
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.Bytes.data());
    EXPECT_EQ(utf8SequenceLength(p, p + c.Bytes.size()), c.Length) << ::testing::PrintToString(c.Bytes);
  }
}

}  // namespace
}  // namespace ze::json

/*
 * Checks the JSON code from both sides: parse() turns a text into a Value tree, the writers turn a
 * tree back into text, and Reader walks a text token by token. Tables of inputs pin exact trees,
 * bytes and error messages, so a reworded message fails here. parse() is the yardstick for Reader,
 * whose skipping must accept, refuse and word its faults alike. The writer that returns a whole
 * string is the yardstick for the streaming one. Very deep trees and texts guard against code that
 * recurses once per level.
 */
#include "json/reader.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace ze::json {
namespace {

using namespace std::literals;

// Puts `depth` copies of `open` before `inner` and as many of `close` after it: nested(2, "[",
// "1", "]") gives [[1]].
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

struct ReadCase {
  std::string_view Text;
  Value Expected;
};

TEST(JsonParse, ReadsValidDocuments) {
  // Covers each kind of value, blanks around a value, escapes and repeated keys. The expected text
  // that ends in a NUL byte is given its length, 1 + 2 + 3 + 1 = 7 bytes, because a plain C string
  // would end at that byte.
  const ReadCase cases[] = {
      {"null", Value()},
      {" \t\r\ntrue\n", Value(true)},
      {"false", Value(false)},
      {"0", Value(0)},
      {"-12", Value(-12)},
      {"1.5e3", Value(1500.0)},
      {"1E-2", Value(0.01)},
      {"123456789012345678", Value(123456789012345678.0)},
      {R"("")", Value("")},
      {R"("a\"b\\c\/d\b\f\n\r\t")", Value("a\"b\\c/d\b\f\n\r\t")},
      {R"("\u0041\u00e9\u65E5\u0000")", Value(std::string("A\xC3\xA9\xE6\x97\xA5\0", 7))},
      {"[]", Value(Array{})},
      {"{}", Value(Object{})},
      {"[1, \"two\", [null], {}]", Value(Array{1, "two", Array{Value()}, Object{}})},
      {R"({"b": {"c": [true]}, "a": 1})", Value(Object{{"a", 1}, {"b", Object{{"c", Array{true}}}}})},
      // The later of two equal keys wins, whatever the earlier one held.
      {R"({"a": 1, "a": 2})", Value(Object{{"a", 2}})},
      {R"({"a": {"deep": [1, 2]}, "b": 0, "a": null})", Value(Object{{"a", Value()}, {"b", 0}})},
      {R"({"a": [1], "a": {"x": 1}, "a": "last"})", Value(Object{{"a", "last"}})},
      // Escapes in keys count: these are one key.
      {R"({"k": 1, "\u006b": 2})", Value(Object{{"k", 2}})},
      // Too small for a double reads as zero of the same sign.
      {"1e-400", Value(0)},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.Text);
    ASSERT_TRUE(parsed) << c.Text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.Expected) << c.Text;
  }
}

TEST(JsonParse, KeepsTheSignOfZeroAndTheLimitsOfDoubles) {
  // These texts sit at rounding edges. 2.4703282292062328e-324 lies just above half the smallest
  // subnormal, so it rounds up to that and not to zero. 1.7976931348623158e308 is nearer to the
  // largest double than to 2^1024 and rounds down. 9007199254740993 is 2^53 + 1, halfway between
  // two doubles, and goes to the even one. -1e-400 becomes zero but keeps its minus.
  const struct {
    std::string_view Text;
    double Expected;
    bool Negative;
  } cases[] = {
      {"-0", 0.0, true},
      {"-0.0", 0.0, true},
      {"-0e5", 0.0, true},
      {"0", 0.0, false},
      {"-1e-400", 0.0, true},
      {"5e-324", std::numeric_limits<double>::denorm_min(), false},
      {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min(), false},
      {"1.7976931348623157e308", std::numeric_limits<double>::max(), false},
      {"-1.7976931348623158e308", -std::numeric_limits<double>::max(), true},
      {"9007199254740993", 9007199254740992.0, false},
      {"0.1", 0.1, false},
      {"123456789012345.5", 123456789012345.5, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.Text);
    ASSERT_TRUE(parsed) << c.Text << ": " << parsed.error().message();
    ASSERT_TRUE(parsed->isNumber()) << c.Text;
    EXPECT_EQ(parsed->asNumber(), c.Expected) << c.Text;
    // 0.0 == -0.0 holds, so the comparison above cannot tell the two zeros apart; the sign bit
    // can.
    EXPECT_EQ(std::signbit(parsed->asNumber()), c.Negative) << c.Text;
  }
}

struct ErrorCase {
  std::string_view Text;
  std::string_view Message;
};

TEST(JsonParse, RefusesWhatIsNotStrictJson) {
  // Text that stops too early gets one message without an offset; the other faults carry a byte
  // offset counted from 0, so in {"a": 1} x the x is at 9. Bytes outside printable ASCII appear as
  // \xNN. A number out of range is reported at its first character: -1e400 in [0, -1e400] is at 4.
  // A leading zero ends the number, which makes the 1 of 01 a character after the value. The text
  // with a NUL byte needs the sv suffix, or its view would stop there.
  const ErrorCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"[1, 2", "unexpected end of JSON input"},
      {R"({"a": )", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"("\u12)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value at offset 0"},
      {R"({"a": 1} x)", "invalid character 'x' after top-level value at offset 9"},
      {"{}{}", "invalid character '{' after top-level value at offset 2"},
      {"1 2", "invalid character '2' after top-level value at offset 2"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"[01]", "invalid character '1' after array element at offset 2"},
      {"+1", "invalid character '+' looking for beginning of value at offset 0"},
      {".5", "invalid character '.' looking for beginning of value at offset 0"},
      {"-x", "invalid character 'x' in numeric literal at offset 1"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal at offset 2"},
      {"1ex", "invalid character 'x' in exponent of numeric literal at offset 2"},
      {"NaN", "invalid character 'N' looking for beginning of value at offset 0"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal null at offset 3"},
      {"True", "invalid character 'T' looking for beginning of value at offset 0"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[,1]", "invalid character ',' looking for beginning of value at offset 1"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {R"({"a": 1,})", "invalid character '}' looking for beginning of object key string at offset 8"},
      {"{'a': 1}", "invalid character '\\'' looking for beginning of object key string at offset 1"},
      {"{a: 1}", "invalid character 'a' looking for beginning of object key string at offset 1"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {R"({"a": 1 "b": 2})", "invalid character '\"' after object key:value pair at offset 8"},
      {"[1] // c", "invalid character '/' after top-level value at offset 4"},
      {"\"a\tb\"", "invalid character '\\x09' in string literal at offset 2"},
      {"\"a\nb\"", "invalid character '\\x0a' in string literal at offset 2"},
      {R"("\x41")", "invalid character 'x' in string escape code at offset 2"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value at offset 0"},
      {"\v1", "invalid character '\\x0b' looking for beginning of value at offset 0"},
      {"[1]\x00"sv, "invalid character '\\x00' after top-level value at offset 3"},
      {"1e400", "number 1e400 is out of the range of a double at offset 0"},
      {"[0, -1e400]", "number -1e400 is out of the range of a double at offset 4"},
      {"1.7976931348623159e308", "number 1.7976931348623159e308 is out of the range of a double at offset 0"},
      {"0.0001e99999999999999999999", "number 0.0001e99999999999999999999 is out of the range of a double at offset 0"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.Text);
    ASSERT_FALSE(parsed) << c.Text;
    EXPECT_EQ(parsed.error().message(), c.Message) << c.Text;
  }
  // 1 followed by 309 zeros is 1e309, too large without any exponent; the message quotes all 310
  // digits.
  const std::string huge = "1" + std::string(309, '0');
  auto parsed = parse("[" + huge + "]");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "number " + huge + " is out of the range of a double at offset 1");
}

TEST(JsonParse, ReplacesEachInvalidUtf8ByteWithOneReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A broken sequence is replaced byte by byte, not as a whole: \xE2\x82 gives two replacement
  // characters. Only the bad byte goes, so the bracket after \xC3 stays. Some literals are split
  // because a b directly after \x80 would be read as another hex digit.
  const struct {
    std::string_view Raw;  // the bytes between the quotes
    std::string Expected;
  } cases[] = {
      {"plain \xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \x7F", "plain \xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \x7F"},
      {"\xEF\xBF\xBD", fffd},  // a real U+FFFD stays one
      {"a\x80"
       "b",
       "a" + fffd + "b"},                               // lone continuation byte
      {"\xFF\xFE", fffd + fffd},                        // bytes that never occur
      {"\xC3", fffd},                                   // lead byte at the end of the text
      {"\xC3(", fffd + "("},                            // lead byte without continuation
      {"\xE2\x82", fffd + fffd},                        // truncated three-byte sequence
      {"\xF0\x9F\x98", fffd + fffd + fffd},             // truncated four-byte sequence
      {"\xC0\xAF", fffd + fffd},                        // overlong '/'
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong, three bytes
      {"\xF0\x80\x80\xAF", fffd + fffd + fffd + fffd},  // overlong, four bytes
      {"\xED\xA0\x80", fffd + fffd + fffd},             // UTF-8 encoded surrogate
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},                 // U+D7FF, just below the surrogates
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},         // U+10FFFF, the last code point
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\xF5\x80", fffd + fffd},
      {"ok\xE2\x28\xA1", "ok" + fffd + "(" + fffd},
  };
  for (const auto& c : cases) {
    const std::string text = "\"" + std::string(c.Raw) + "\"";
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->asString(), c.Expected) << c.Raw;
    // Keys are texts like any other.
    auto inKey = parse("{" + text + ": 1}");
    ASSERT_TRUE(inKey) << inKey.error().message();
    EXPECT_NE(inKey->find(c.Expected), nullptr) << c.Raw;
  }
}

TEST(JsonParse, ReadsSurrogatePairsAndReplacesUnpairedSurrogates) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string_view Text;
    std::string Expected;
  } cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD834\uDD1E")", "\xF0\x9D\x84\x9E"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("\ud800")", fffd},
      {R"("\udc00")", fffd},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\udc00\udc00")", fffd + fffd},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\ud800x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\n")", fffd + "\n"},
      {R"("x\udbff")", "x" + fffd},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.Text);
    ASSERT_TRUE(parsed) << c.Text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->asString(), c.Expected) << c.Text;
  }
}

TEST(JsonParse, LimitsNestingDepth) {
  const std::size_t limit = maxDepth;
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    auto atLimit = parse(nested(limit, open, "1", close));
    EXPECT_TRUE(atLimit) << open;
    auto emptyAtLimit = parse(nested(limit - 1, open, "[]", close));
    EXPECT_TRUE(emptyAtLimit) << open;

    auto beyond = parse(nested(limit + 1, open, "1", close));
    ASSERT_FALSE(beyond) << open;
    // The fault is at the first opener past the limit. For [ there are 10000 openers of one byte
    // before it; for {"k": they take five bytes each, which gives offset 50000.
    const std::size_t offset = (limit)*std::strlen(open);
    EXPECT_EQ(beyond.error().message(), fmt::format("exceeded max nesting depth of 10000 at offset {}", offset));
    // An empty container counts as a level too.
    EXPECT_FALSE(parse(nested(limit, open, "{}", close))) << open;
  }
  // Far deeper input fails just the same, without exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

TEST(JsonParse, DeepTreesAreDestroyedWithoutRecursion) {
  // Built by hand, far deeper than the reader allows; a destructor that
  // recursed over this many levels would overflow the stack.
  const std::size_t depth = 1'000'000;
  Value root;
  Value* innermost = &root;
  // Each round turns the innermost value into a container, an array on even rounds and an object
  // on odd ones, and adds one child to it. That container gets no second child, so the pointer to
  // the first stays valid.
  for (std::size_t i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      innermost->Data = Array{};
    } else {
      innermost->Data = Object{};
    }
    innermost = innermost->isArray() ? &innermost->asArray().emplace_back() : &innermost->asObject()["k"];
  }
  *innermost = Value("leaf");
  Value moved = std::move(root);
  std::size_t levels = 0;
  for (const Value* v = &moved; !v->isString(); ++levels) {
    v = v->isArray() ? &v->asArray().front() : v->find("k");
  }
  // The destruction under test comes after this line, when the variables go out of scope; no check
  // names it, and the test passes by getting through it.
  EXPECT_EQ(levels, depth);
}

TEST(JsonWrite, WritesDeepTreesWithoutRecursion) {
  const std::size_t depth = 2000;
  auto parsed = parse(nested(depth, "[", "{}", "]"));
  ASSERT_TRUE(parsed);
  const std::string written = writeIndented(*parsed);
  std::string expected;
  // For a depth of 2 this would give "[", then "[" after two blanks, then "{}" after four, then
  // the closers after two blanks and none.
  for (std::size_t i = 0; i < depth; ++i) expected += "[\n" + std::string(2 * (i + 1), ' ');
  expected += "{}";
  // The condition tests i before it is decremented, so the unsigned counter runs from depth - 1
  // down to 0 without wrapping in the body.
  for (std::size_t i = depth; i-- > 0;) expected += "\n" + std::string(2 * i, ' ') + "]";
  EXPECT_EQ(written, expected);
}

struct WriteCase {
  Value Input;
  std::string_view Expected;
};

TEST(JsonWrite, IndentsTwoBlanksPerLevelWithKeysInByteOrder) {
  // Empty containers stay on the line they start on, and no line break follows the document. A key
  // that is the beginning of another comes first, so "a" stands before "a\0", whose length is
  // given because of its NUL byte.
  const WriteCase cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value("text"), "\"text\""},
      {Value(Object{}), "{}"},
      {Value(Array{}), "[]"},
      {Value(Array{1}), "[\n  1\n]"},
      {Value(Object{{"b", 1}, {"a", Array{}}, {"c", Object{}}}), "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {}\n}"},
      {Value(Object{{"db", Object{{"port", 5432}, {"host", "h"}}}, {"list", Array{1, Array{true, Value()}}}}),
       "{\n"
       "  \"db\": {\n"
       "    \"host\": \"h\",\n"
       "    \"port\": 5432\n"
       "  },\n"
       "  \"list\": [\n"
       "    1,\n"
       "    [\n"
       "      true,\n"
       "      null\n"
       "    ]\n"
       "  ]\n"
       "}"},
      {Value(Array{Object{}, Array{Value(Array{})}}), "[\n  {},\n  [\n    []\n  ]\n]"},
      // Byte order: upper case before lower case, UTF-8 after ASCII.
      {Value(Object{{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"", 4}, {std::string("a\0", 2), 5}, {"a", 6}}),
       "{\n  \"\": 4,\n  \"B\": 2,\n  \"a\": 6,\n  \"a\\u0000\": 5,\n  \"b\": 1,\n  \"\xC3\xA9\": 3\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeIndented(c.Input), c.Expected);
}

TEST(JsonWrite, CompactFormHoldsTheWholeDocumentOnOneLine) {
  const WriteCase cases[] = {
      {Value(), "null"},
      {Value(Object{}), "{}"},
      {Value(Array{}), "[]"},
      {Value(Object{{"b", 1}, {"a", Array{1, Array{true, Value()}}}, {"c", Object{{"x", "y"}}}}),
       R"({"a":[1,[true,null]],"b":1,"c":{"x":"y"}})"},
      // A line break in a text stays escaped, so the line is never split.
      {Value(Object{{"line\n", "two\nlines"}}), R"({"line\n":"two\nlines"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeCompact(c.Input), c.Expected);
    auto back = parse(writeCompact(c.Input));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.Input);
  }
}

TEST(JsonWrite, EscapesTextsForSafeEmbedding) {
  const struct {
    std::string Input;
    std::string_view Expected;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\" \\ /", R"("say \"hi\" \\ /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x07\x0b\x0e\x1f", 6), R"("\u0000\u0001\u0007\u000b\u000e\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      // Neighbours of U+2028/2029, DEL, U+FFFD and non-ASCII text stay raw.
      {"\xE2\x80\xA7\xE2\x80\xAA\x7F\xEF\xBF\xBD\xC3\xA9\xF0\x9F\x98\x80",
       "\"\xE2\x80\xA7\xE2\x80\xAA\x7F\xEF\xBF\xBD\xC3\xA9\xF0\x9F\x98\x80\""},
      // Only a tree built by hand can hold invalid UTF-8.
      {"a\xFF"
       "b\xC3",
       R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeIndented(Value(c.Input)), c.Expected);
    // Keys go through the same escaping.
    EXPECT_EQ(writeIndented(Value(Object{{c.Input, 1}})), "{\n  " + std::string(c.Expected) + ": 1\n}");
  }
}

TEST(JsonWrite, WritesNumbersInTheShortestFormThatReadsBack) {
  // Plain notation covers zero and magnitudes from 1e-6 up to, but not including, 1e21. Outside
  // that range an exponent is used, with a plus sign when positive and no leading zeros: 1e+21,
  // 1e-7. Places beyond the shortest digits that read back are filled with zeros, so
  // 999999999999999868928 is written as 999999999999999900000.
  const struct {
    double Input;
    std::string_view Expected;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {-1500, "-1500"},
      {8080, "8080"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {999999999999999868928.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {-1.5e-6, "-0.0000015"},
      {1e-7, "1e-7"},
      {9.99e-7, "9.99e-7"},
      {2.5e-10, "2.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {1e15, "1000000000000000"},
      {1e16, "10000000000000000"},
      {123456789.125, "123456789.125"},
      {0.000123, "0.000123"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendNumber(out, c.Input);
    EXPECT_EQ(out, c.Expected);
  }
}

TEST(JsonWrite, RandomNumbersReadBackExactlyInTheRightNotation) {
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 200'000; ++i) {
    double number = 0;
    const std::uint64_t bits = random();
    std::memcpy(&number, &bits, sizeof number);
    if (!std::isfinite(number)) continue;
    // Random bit patterns spread over the whole range of exponents and seldom fall near 1e-6 or
    // 1e21, where the notation changes. Even rounds therefore take an integer of up to 53 bits,
    // exact as a double, and scale it by 2^-110 to 2^29, which keeps it below 2^82, about 4.8e24.
    if (i % 2 == 0) number = std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(random() % 140) - 110);
    std::string out;
    appendNumber(out, number);
    double back = 0;
    const auto [ptr, ec] = std::from_chars(out.data(), out.data() + out.size(), back);
    // ptr must reach the end too: from_chars stops without an error at the first character it
    // cannot use.
    ASSERT_TRUE(ec == std::errc() && ptr == out.data() + out.size()) << out;
    // Compares bits, so that -0 read back as 0 would fail.
    ASSERT_EQ(std::memcmp(&back, &number, sizeof back), 0) << out;
    const double magnitude = std::fabs(number);
    const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    ASSERT_EQ(out.find('e') != std::string::npos, exponent) << out;
    // Never more digits than the shortest form needs.
    char shortest[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double.
    const auto shortestEnd =
        std::to_chars(shortest, shortest + sizeof shortest, number, std::chars_format::scientific).ptr;
    // Counts from the first to the last nonzero digit, without point and exponent, so that
    // notation and padding zeros make no difference: 1500 and 1.5e+03 both have 2. Zero has no
    // such digit and gives 0.
    auto significantDigits = [](std::string_view text) {
      text = text.substr(0, text.find('e'));
      std::size_t first = text.find_first_of("123456789");
      std::size_t last = text.find_last_of("123456789");
      if (first == std::string_view::npos) return std::size_t{0};
      std::size_t count = 0;
      for (std::size_t k = first; k <= last; ++k) count += text[k] != '.';
      return count;
    };
    ASSERT_EQ(significantDigits(out), significantDigits(std::string_view(shortest, shortestEnd - shortest))) << out;
  }
}

// The streaming writer hands out the same text as writeIndented, in pieces
// near the chunk size whatever the document holds: long texts with escapes,
// U+2028 and bad UTF-8 split across slices, deep nesting, long keys.
TEST(JsonWrite, StreamsTheSameTextInBoundedPieces) {
  std::string longText;
  // Each piece is six bytes, 120000 in all, so the text covers several 16 KiB slices. Every
  // seventh piece is made of what needs escaping: <, U+2028, a control character and an invalid
  // byte.
  for (int i = 0; i < 20000; ++i) longText += i % 7 == 0 ? "<\xe2\x80\xa8\x01\xff" : "caf\xc3\xa9 ";
  Object object;
  object[longText] = Value(longText);
  // 3000 levels below the object's key bring indentations of up to about 6000 blanks.
  object["deep"] = *parse(nested(3000, "[1,", "2", "]"));
  object["empty"] = Value(Array{});
  // Parentheses ask for 5000 copies of one value; braces would list two elements.
  Array many(5000, Value("x"));
  const std::vector<Value> documents = {Value(nullptr), Value(Object{}), Value(longText), Value(std::move(object)),
                                        Value(std::move(many))};
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, defaultChunkSize}) {
    for (std::size_t d = 0; d < documents.size(); ++d) {
      SCOPED_TRACE(testing::Message() << "document " << d << ", chunks of " << chunk);
      const std::string whole = writeIndented(documents[d]);
      std::string streamed;
      std::size_t largest = 0;
      const bool finished = writeIndented(
          documents[d],
          [&](std::string_view piece) {
            EXPECT_FALSE(piece.empty());
            largest = std::max(largest, piece.size());
            streamed += piece;
            return true;
          },
          chunk);
      EXPECT_TRUE(finished);
      EXPECT_TRUE(streamed == whole) << streamed.size() << " bytes against " << whole.size();
      // One escaped slice of a text (16 KiB, six bytes each at worst), or one
      // indentation, past the chunk.
      EXPECT_LE(largest, chunk + 6 * 16 * 1024 + 2 * maxDepth + 16);
    }
  }
}

TEST(JsonWrite, StopsStreamingWhenTheSinkSaysSo) {
  const Value document = *parse(nested(2000, "[\"0123456789\",", "1", "]"));
  std::size_t pieces = 0;
  std::size_t bytes = 0;
  const bool finished = writeIndented(
      document,
      [&](std::string_view piece) {
        ++pieces;
        bytes += piece.size();
        // The sink still takes the piece that crosses 10000 bytes and only then refuses more.
        return bytes < 10000;
      },
      1024);
  EXPECT_FALSE(finished);
  EXPECT_GE(bytes, 10000u);
  // Only that last piece may go past 10000, and the bound leaves it one chunk, one indentation of
  // 2 * 2000 blanks and a short token: the total stays below 15088 bytes.
  EXPECT_LT(bytes, 10000u + 1024 + 2 * 2000 + 64);
  EXPECT_LT(bytes, writeIndented(document).size());
  EXPECT_GT(pieces, 1u);
}

TEST(JsonRoundTrip, WritingWhatWasReadGivesTheSameTree) {
  const std::string_view text =
      R"({"z": [1, 2.5, -0, 1e-7, 1e21, "a<b>&c\u2028", {"x": null}], "a": {"": false, "k": "\ud83d\ude00\b\f"}})";
  auto first = parse(text);
  ASSERT_TRUE(first) << first.error().message();
  const std::string written = writeIndented(*first);
  auto second = parse(written);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*first, *second);
  // The second text must equal the first as well, which also shows differences that a comparison
  // of trees might pass over, such as -0 against 0.
  EXPECT_EQ(writeIndented(*second), written);
}

// Reader: walks documents by hand; its rules and texts are parse()'s.

// The next key, nullopt at the end of the object, "<error>" on failure.
std::optional<std::string> nextKey(Reader& reader) {
  auto key = reader.nextKey();
  // The outer result is folded into the optional: a failure becomes a text, so it cannot pass for
  // the end of the object.
  return key ? *key : std::optional<std::string>("<error>");
}

TEST(JsonReader, WalksADocumentTokenByToken) {
  Reader reader(R"( {"list": [1, "two", true, null], "skip": {"a": [{}, []]}, "end": {}} )");
  ASSERT_EQ(reader.peek(), Reader::Kind::object);
  ASSERT_TRUE(reader.beginObject());
  EXPECT_EQ(nextKey(reader), "list");
  ASSERT_TRUE(reader.beginArray());
  // nextElement() comes before each element and answers whether there is one. The false after the
  // fourth also closes the array, so nextKey() then goes on in the outer object.
  EXPECT_EQ(reader.nextElement(), true);
  EXPECT_EQ(reader.readNumber(), 1.0);
  EXPECT_EQ(reader.nextElement(), true);
  EXPECT_EQ(reader.peek(), Reader::Kind::string);
  EXPECT_EQ(reader.readString(), "two");
  EXPECT_EQ(reader.nextElement(), true);
  EXPECT_EQ(reader.readBool(), true);
  EXPECT_EQ(reader.nextElement(), true);
  EXPECT_TRUE(reader.readNull());
  EXPECT_EQ(reader.nextElement(), false);
  EXPECT_EQ(nextKey(reader), "skip");
  EXPECT_TRUE(reader.skipValue());
  EXPECT_EQ(nextKey(reader), "end");
  ASSERT_TRUE(reader.beginObject());
  EXPECT_EQ(nextKey(reader), std::nullopt);
  // The first nullopt ended the empty inner object; this one ends the outer object.
  EXPECT_EQ(nextKey(reader), std::nullopt);
  EXPECT_TRUE(reader.finish());
}

TEST(JsonReader, SkippingADocumentFailsExactlyLikeParsingIt) {
  const std::string_view documents[] = {
      "",
      "[1, 2",
      R"({"a": 1} x)",
      "[01]",
      "[1,]",
      R"({"a": 1,})",
      R"({"a" 1})",
      R"({"a": 1 "b": 2})",
      "\"a\tb\"",
      R"("\u12g4")",
      "1e400",
      "nulL",
      "[{\"a\": [1, {\"b\": tru}]}]",
      "[1, 2, [3, {\"x\": \"y\"}]]",
      R"({"a": {"b": {"c": [null, false]}}})",
  };
  for (std::string_view text : documents) {
    auto parsed = parse(text);
    Reader reader(text);
    Status skipped = reader.skipValue();
    // finish() runs only after a skip that succeeded, so the first fault is the one compared. It
    // covers what follows a complete value, like the x in {"a": 1} x.
    if (skipped) skipped = reader.finish();
    ASSERT_EQ(bool(parsed), bool(skipped)) << text;
    if (!parsed) {
      EXPECT_EQ(skipped.error().message(), parsed.error().message()) << text;
    }
  }
  // The text is kept in a variable, so it outlives the reader made from it. Its bracket number
  // 10001, at offset 10000, is the first one too many.
  const std::string tooDeepText = nested(maxDepth + 1, "[", "", "]");
  Reader deep(tooDeepText);
  auto tooDeep = deep.skipValue();
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().message(), "exceeded max nesting depth of 10000 at offset 10000");
}

// Skipping for syntax only differs from parsing in one way: a number beyond
// a double's range is no error.
TEST(JsonReader, SkippingForSyntaxOnlyIgnoresTheRangeOfNumbers) {
  // All three are well formed; parse() would refuse the first two, because 1e400 and -1e400 do not
  // fit a double.
  for (std::string_view text : {"1e400", "[-1e400, {\"a\": 123456789e999999999}]", "[1e-400]"}) {
    Reader reader(text);
    Status skipped = reader.skipValue(Reader::Check::syntaxOnly);
    EXPECT_TRUE(skipped) << text << ": " << skipped.error().message();
    EXPECT_TRUE(reader.finish()) << text;
  }
  // These break the grammar and not the range, so the looser check must still refuse them, in the
  // same words as parse().
  const std::string_view faults[] = {"1e", "-", "01", "1.", ".5", "[1,]", "+1", "1e+", "[1, 2"};
  for (std::string_view text : faults) {
    auto parsed = parse(text);
    ASSERT_FALSE(parsed) << text;
    Reader reader(text);
    Status skipped = reader.skipValue(Reader::Check::syntaxOnly);
    if (skipped) skipped = reader.finish();
    ASSERT_FALSE(skipped) << text;
    EXPECT_EQ(skipped.error().message(), parsed.error().message()) << text;
  }
  // Past such a number, the syntax is still checked.
  Reader afterRange("[1e400,]");
  auto fault = afterRange.skipValue(Reader::Check::syntaxOnly);
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().message(), "invalid character ']' looking for beginning of value at offset 7");
  const std::string tooDeepText = nested(maxDepth + 1, "[", "", "]");
  Reader deep(tooDeepText);
  auto tooDeep = deep.skipValue(Reader::Check::syntaxOnly);
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().message(), "exceeded max nesting depth of 10000 at offset 10000");
}

TEST(JsonReader, RefusesReadsOfTheWrongKind) {
  Reader reader("[\"text\"]");
  ASSERT_TRUE(reader.beginArray());
  // An array is open here, so asking for a key is a misuse of the reader and gets a message
  // without an offset. The array can still be read afterwards.
  auto key = reader.nextKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "json reader: no object is open");
  ASSERT_EQ(reader.nextElement(), true);
  auto number = reader.readNumber();
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), "invalid character '\"' looking for beginning of value at offset 1");
  // A failed read consumes nothing.
  EXPECT_EQ(reader.readString(), "text");
}

}  // namespace
}  // namespace ze::json

/*
 * Checks printable over a table of texts: control characters come out as visible backslash
 * escapes, while ordinary text, quotes, backslashes and valid UTF-8 pass unchanged.
 */
#include "os/text/printable.h"

#include <gtest/gtest.h>

namespace ze::os {
namespace {

TEST(Printable, EscapesControlCharactersLikeGoQuoting) {
  const struct {
    const char* Name;
    std::string Text;
    std::string Shown;
  } cases[] = {
      {"plain name", "ze-auth_1.0", "ze-auth_1.0"},
      {"backslash and quotes kept", R"(a\n"b')", R"(a\n"b')"},
      {"newline and carriage return", "a\nb\rc", "a\\nb\\rc"},
      {"short escapes", std::string("\a\b\f\t\v"), "\\a\\b\\f\\t\\v"},
      {"erase-line sequence", "x\x1b[2Ky", "x\\x1b[2Ky"},
      {"OSC 52 clipboard write", "\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\a"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"C1 control (CSI) in UTF-8",
       "a\xc2\x9b"
       "2Kb",
       "a\\u009b2Kb"},
      {"no-break space kept",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"stray bytes", "a\x9b\xff\xc3", "a\\x9b\\xff\\xc3"},
      {"surrogate encoded in UTF-8", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(printable(c.Text), c.Shown);
  }
}

}  // namespace
}  // namespace ze::os

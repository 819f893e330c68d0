#include "net/http_status.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ze::net {
namespace {

TEST(StatusText, UsesTheServersPhraseOrElseTheStandardOne) {
  struct Case {
    long Code;
    std::string_view Phrase;
    std::string Text;
  };
  const Case cases[] = {
      {200, "OK", "200 OK"},
      {404, "Nope", "404 Nope"},
      {404, "", "404 Not Found"},
      {404, " \t", "404 Not Found"},
      {203, "", "203 Non-Authoritative Information"},
      {429, "", "429 Too Many Requests"},
      {599, "", "599"},
  };
  for (const Case& c : cases) EXPECT_EQ(statusText(c.Code, c.Phrase), c.Text) << c.Code << " '" << c.Phrase << "'";
}

TEST(StandardReasonPhrase, KnowsTheRegisteredCodesAndNoOthers) {
  struct Case {
    long Code;
    std::string_view Phrase;
  };
  const Case cases[] = {
      {100, "Continue"},
      {204, "No Content"},
      {308, "Permanent Redirect"},
      {418, "I'm a teapot"},
      {451, "Unavailable For Legal Reasons"},
      {511, "Network Authentication Required"},
      // Between, below and above the registered ones.
      {0, ""},
      {99, ""},
      {209, ""},
      {306, ""},
      {509, ""},
      {512, ""},
      {-404, ""},
      {1000, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(standardReasonPhrase(c.Code), c.Phrase) << c.Code;
}

TEST(TrimField, RemovesBlanksAroundAndLineEndsAfter) {
  EXPECT_EQ(trimField(" \t404 Not Found\r\n"), "404 Not Found");
  EXPECT_EQ(trimField("a b"), "a b");
  EXPECT_EQ(trimField(" \t\r\n"), "");
  // A line end is only trimmed at the back, where header lines carry it.
  EXPECT_EQ(trimField("\r\nx"), "\r\nx");
}

}  // namespace
}  // namespace ze::net

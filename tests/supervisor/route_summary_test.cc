#include "supervisor/route_summary.h"

#include "builder/caddyfile.h"
#include "support/files.h"
#include "support/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ze::supervisor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What localbuild writes is what is read back.
TEST(RouteLines, ReadsTheRoutesOfTheProxyFileThatLocalbuildWrites) {
  testing::TempFolder folder;
  ASSERT_TRUE(builder::writeCaddyfile({{"auth", 46000}, {"mail", 46001}, {"web-api", 46002}}, folder / "Caddyfile"));
  EXPECT_THAT(routeLines(testing::readFile(folder / "Caddyfile").value_or("")),
              ElementsAre("http://localhost:8080/auth -> :46000", "http://localhost:8080/mail -> :46001",
                          "http://localhost:8080/web-api -> :46002"));
}

TEST(RouteLines, GivesNothingForAFileWithoutRoutes) {
  EXPECT_THAT(routeLines(""), IsEmpty());
  EXPECT_THAT(routeLines(":8080 {\n\tfile_server\n}\n"), IsEmpty());
}

TEST(RouteLines, TakesTheSitePortAndAProxyWithoutAPathMatcher) {
  EXPECT_THAT(routeLines(":9000 {\n\treverse_proxy @docs 127.0.0.1:47000\n}\n"),
              ElementsAre("http://localhost:9000/docs -> :47000"));
}

// The forms a hand-edited file may take beside what localbuild writes, and
// lines that look like routes but are not.
TEST(RouteLines, ReadsEachFormOfARouteAndPassesOverWhatIsNotOne) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {":9000{\n@a{\npath /api*\n}\nreverse_proxy @a [::1]:47000\r\n", {"http://localhost:9000/api -> :47000"}},
      {"@a {\n\tpath\t/x\v\n}\nreverse_proxy   @a\t:47001\n", {"http://localhost:80/x -> :47001"}},
      {"@a {\npath *\n}\nreverse_proxy @a h:1\n", {"http://localhost:80* -> :1"}},
      {"reverse_proxy @a localhost\nreverse_proxy @a h:99999\nreverse_proxy @a h:4x\n", {}},
      {"reverse_proxy a h:1\nreverse_proxy @ h:1\nreverse_proxy @a h:1 extra\n", {}},
      {"path /loose*\nreverse_proxy @loose h:2\n", {"http://localhost:80/loose -> :2"}},
      {":99999 {\n:x {\nreverse_proxy @a h:3\n", {"http://localhost:80/a -> :3"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(routeLines(text), expected) << text;
}

// A file with lines of any length is read without growing the stack: a
// pattern matcher that recursed for each character once crashed on these.
TEST(RouteLines, ReadsLinesOfAnyLength) {
  const std::string blanks(200000, ' ');
  const std::string longPath = "/" + std::string(200000, 'p');
  std::string file = blanks + "\n@long {\n\tpath " + longPath + "*\n}\nreverse_proxy @long " +
                     std::string(200000, 'h') + ":46000\n" + "reverse_proxy " + blanks + "\n";
  EXPECT_THAT(routeLines(file), ElementsAre("http://localhost:80" + longPath + " -> :46000"));
}

// The path and the matcher name come from the file: control characters in
// them reach the log escaped, never raw.
TEST(RouteLines, EscapesControlCharactersOfTheRoute) {
  EXPECT_THAT(routeLines("@x {\npath /\x1b]52;c;aGk=\a*\n}\nreverse_proxy @x h:1\nreverse_proxy @\x1b[31m h:2\n"),
              ElementsAre("http://localhost:80/\\x1b]52;c;aGk=\\a -> :1", "http://localhost:80/\\x1b[31m -> :2"));
}

}  // namespace
}  // namespace ze::supervisor

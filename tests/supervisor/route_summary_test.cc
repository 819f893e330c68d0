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

}  // namespace
}  // namespace ze::supervisor

#include "builder/redacted_url.h"

#include <gtest/gtest.h>

namespace ze::builder {
namespace {

TEST(RedactPasswords, MasksThePasswordOfEveryURL) {
  const struct {
    const char* Name;
    std::string_view Text;
    std::string_view Shown;
  } cases[] = {
      {"no URL", "Repository deleted successfully", "Repository deleted successfully"},
      {"URL without credentials", "clone https://host/core/a.git", "clone https://host/core/a.git"},
      {"user name only", "https://bob@host/a.git", "https://bob@host/a.git"},
      {"password", "git [clone https://bob:TOKEN@host/a.git] in folder src",
       "git [clone https://bob:***@host/a.git] in folder src"},
      {"empty password", "https://bob:@host/", "https://bob:***@host/"},
      {"port and no path", "[clone https://bob:pw@host:8443]", "[clone https://bob:***@host:8443]"},
      {"@ and : inside the password", "https://bob:p:w@rd@[::1]:443/x", "https://bob:***@[::1]:443/x"},
      {"quoted in an error", R"(Get "https://bob:s3cr3t@127.0.0.1:1/api/v1/users/core/repos": refused)",
       R"(Get "https://bob:***@127.0.0.1:1/api/v1/users/core/repos": refused)"},
      {"two URLs", "from https://a:x@h1/p to ssh://b:y@h2/q", "from https://a:***@h1/p to ssh://b:***@h2/q"},
      {"@ in the path is no user information", "https://host/a:b@c", "https://host/a:b@c"},
      {"@ after the URL is not its", "https://host x:y@z", "https://host x:y@z"},
      {"scheme separator alone", "a :// b", "a :// b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(redactPasswords(c.Text), c.Shown);
  }
}

}  // namespace
}  // namespace ze::builder

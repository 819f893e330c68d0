#include "builder/redacted_url.h"

#include <gtest/gtest.h>

namespace ze::builder {
namespace {

TEST(RedactCredentials, MasksTheWholeUserInformationOfEveryURL) {
  const struct {
    const char* Name;
    std::string_view Text;
    std::string_view Shown;
  } cases[] = {
      {"no URL", "Repository deleted successfully", "Repository deleted successfully"},
      {"URL without credentials", "clone https://host/core/a.git", "clone https://host/core/a.git"},
      {"token as the user name", "git [clone https://TOKEN@host/a.git] in folder src",
       "git [clone https://***@host/a.git] in folder src"},
      {"user and password", "git [clone https://bob:TOKEN@host/a.git] in folder src",
       "git [clone https://***@host/a.git] in folder src"},
      {"empty password", "https://bob:@host/", "https://***@host/"},
      {"empty user information", "https://@host/", "https://***@host/"},
      {"port and no path", "[clone https://bob:pw@host:8443]", "[clone https://***@host:8443]"},
      {"@ and : inside the password", "https://bob:p:w@rd@[::1]:443/x", "https://***@[::1]:443/x"},
      {"quoted in an error", R"(Get "https://bob:s3cr3t@127.0.0.1:1/api/v1/users/core/repos": refused)",
       R"(Get "https://***@127.0.0.1:1/api/v1/users/core/repos": refused)"},
      {"two URLs", "from https://a:x@h1/p to ssh://b@h2/q", "from https://***@h1/p to ssh://***@h2/q"},
      {"@ in the path is no user information", "https://host/a:b@c", "https://host/a:b@c"},
      {"@ after the URL is not its", "https://host x:y@z", "https://host x:y@z"},
      {"scheme separator alone", "a :// b", "a :// b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(redactCredentials(c.Text), c.Shown);
  }
}

TEST(RedactedServer, MasksEverythingBeforeTheHost) {
  const struct {
    const char* Name;
    std::string_view Server;
    std::string_view Shown;
  } cases[] = {
      {"host alone", "forge.example.com:3443", "forge.example.com:3443"},
      {"https address", "https://forge.example.com/", "https://forge.example.com/"},
      {"user and password, no scheme", "bob:S3CRET@forge:3443", "***@forge:3443"},
      {"token as the user, no scheme", "TOKEN@forge", "***@forge"},
      {"token as the user, with a scheme", "https://TOKEN@forge/", "https://***@forge/"},
      {"password holding @", "bob:p@ss@w@rd@forge/api", "***@forge/api"},
      {"password holding / and @", "https://bob:pa/s@s@forge", "https://***@forge"},
      {"no scheme before ://", "bob:p://w@forge", "***@forge"},
      {"other scheme", "ssh://git@forge", "ssh://***@forge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(redactedServer(c.Server), c.Shown);
  }
}

}  // namespace
}  // namespace ze::builder

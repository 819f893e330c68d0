#include "net/url.h"

#include <gtest/gtest.h>

#include <string>

namespace ze::net {
namespace {

TEST(Url, OriginLowersSchemeAndHostAndDropsOnlyTheDefaultPort) {
  struct Case {
    std::string URL;
    std::string Origin;
  };
  const Case cases[] = {
      {"https://Forge.Example.COM/api", "https://forge.example.com"},
      {"HTTPS://forge:443/x", "https://forge"},
      {"https://forge:3443/x", "https://forge:3443"},
      {"https://127.0.0.1:80/x", "https://127.0.0.1:80"},
      {"http://forge:80/x", "http://forge"},
      {"https://user:secret@forge/x", "https://forge"},
      {"https://[::1]:3443/x", "https://[::1]:3443"},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.URL);
    ASSERT_TRUE(url) << c.URL << ": " << url.error().message();
    EXPECT_EQ(url->origin(), c.Origin) << c.URL;
  }
}

TEST(Url, KeepsDotSegmentsAsTheyAreWritten) {
  auto url = Url::parse("https://forge/api/v1/users/core/../admin/repos");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->text(), "https://forge/api/v1/users/core/../admin/repos");
}

TEST(Url, ResolvesAReferenceAgainstTheAddress) {
  struct Case {
    std::string Reference;
    std::string Resolved;
  };
  const std::string base = "https://forge:3443/api/v1/users/core/repos?page=1";
  const Case cases[] = {
      {"?page=2", "https://forge:3443/api/v1/users/core/repos?page=2"},
      {"repos?page=2", "https://forge:3443/api/v1/users/core/repos?page=2"},
      {"/api/v1/users/core/repos?page=3", "https://forge:3443/api/v1/users/core/repos?page=3"},
      {"//other:4443/p", "https://other:4443/p"},
      {"https://elsewhere/p", "https://elsewhere/p"},
  };
  auto url = Url::parse(base);
  ASSERT_TRUE(url) << url.error().message();
  for (const Case& c : cases) {
    auto resolved = url->resolve(c.Reference);
    ASSERT_TRUE(resolved) << c.Reference << ": " << resolved.error().message();
    EXPECT_EQ(resolved->text(), c.Resolved) << c.Reference;
    // The base is left as it was.
    EXPECT_EQ(url->text(), base);
  }
  // A resolved address resolves against itself, not against the first base.
  auto once = url->resolve("/a/b/c");
  ASSERT_TRUE(once);
  auto twice = once->resolve("d");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->text(), "https://forge:3443/a/b/d");
}

TEST(Url, RefusesWhatIsNoAddress) {
  struct Case {
    std::string URL;
    std::string Error;
  };
  const Case cases[] = {
      {"https:///path", "parse \"https:///path\": no host in URL"},
      {"https://bad host/", "parse \"https://bad host/\": bad hostname"},
      {"https://forge:99999/",
       "parse \"https://forge:99999/\": port number was not a decimal number between 0 and "
       "65535"},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.URL);
    ASSERT_FALSE(url) << c.URL;
    EXPECT_EQ(url.error().message(), c.Error);
  }
  auto base = Url::parse("https://forge/");
  ASSERT_TRUE(base);
  auto bad = base->resolve("https://bad host/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad hostname");
}

}  // namespace
}  // namespace ze::net

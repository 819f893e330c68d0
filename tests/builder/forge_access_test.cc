#include "builder/forge_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "support/files.h"
#include "support/scoped_state.h"
#include "support/temp_folder.h"

namespace ze::builder {
namespace {

using ze::testing::ScopedEnvVar;
using ze::testing::TempFolder;
using ze::testing::writeFile;

TEST(ServerHost, AcceptsHttpsAddressesAndRefusesTheRest) {
  struct Case {
    std::string Server;
    std::string Host;   // empty when refused
    std::string Error;  // when refused
  };
  for (const Case& c : {
           Case{"forge.example.com", "forge.example.com", ""},
           Case{"127.0.0.1:3443", "127.0.0.1:3443", ""},
           Case{"https://forge.example.com", "forge.example.com", ""},
           Case{"https://forge.example.com:3443/", "forge.example.com:3443", ""},
           Case{"HTTPS://[::1]:3443//", "[::1]:3443", ""},
           Case{"forge.example.com/", "forge.example.com", ""},
           Case{"http://forge.example.com", "", "server \"http://forge.example.com\": only https:// is supported"},
           Case{"ssh://git@forge", "", "server \"ssh://***@forge\": only https:// is supported"},
           Case{"https://forge/api", "", "server \"https://forge/api\" is not a host name (with an optional :port)"},
           Case{"https://", "", "server \"https://\" is not a host name (with an optional :port)"},
           Case{"TOKEN@forge", "", "server \"***@forge\" is not a host name (with an optional :port)"},
           Case{"bob:S3CRET@forge:3443", "bob:S3CRET@forge:3443", ""},
           Case{"https://bob:S3CRET@forge/", "bob:S3CRET@forge", ""},
           Case{"bob:S3CRET@forge/api", "", "server \"***@forge/api\" is not a host name (with an optional :port)"},
           Case{"bob:S3@CRET@forge", "", "server \"***@forge\" is not a host name (with an optional :port)"},
           Case{"https://bob:S3@CRET@forge", "",
                "server \"https://***@forge\" is not a host name (with an optional :port)"},
       }) {
    SCOPED_TRACE(c.Server);
    auto host = serverHost(c.Server);
    if (c.Host.empty()) {
      ASSERT_FALSE(host.has_value());
      EXPECT_EQ(host.error().message(), c.Error);
    } else {
      ASSERT_TRUE(host.has_value()) << host.error().message();
      EXPECT_EQ(*host, c.Host);
    }
  }
}

TEST(OnForgeOrigin, SameSchemeHostAndPortOnly) {
  struct Case {
    std::string URL;
    std::string Host;
    bool Same;
  };
  for (const Case& c : {
           Case{"https://forge.example.com/core/a.git", "forge.example.com", true},
           Case{"https://FORGE.example.com:443/core/a.git", "forge.example.com", true},
           Case{"https://forge.example.com/x", "forge.example.com:443", true},
           Case{"https://user@forge.example.com/core/a.git", "forge.example.com", true},
           Case{"https://127.0.0.1:3443/git/a.git", "127.0.0.1:3443", true},
           Case{"https://127.0.0.1:3444/git/a.git", "127.0.0.1:3443", false},
           Case{"https://localhost:3443/git/a.git", "127.0.0.1:3443", false},
           Case{"http://forge.example.com/core/a.git", "forge.example.com", false},
           Case{"ssh://forge.example.com/core/a.git", "forge.example.com", false},
           Case{"https://forge.example.com.evil.test/a.git", "forge.example.com", false},
           Case{"https://forge.example.com@evil.test/a.git", "forge.example.com", false},
           Case{"file:///srv/git/a.git", "forge.example.com", false},
           Case{"https://forge.example.com/core/a.git", "bob:S3CRET@forge.example.com", true},
           Case{"https://evil.test/core/a.git", "bob:S3CRET@forge.example.com", false},
       }) {
    SCOPED_TRACE(c.URL);
    EXPECT_EQ(onForgeOrigin(c.URL, c.Host), c.Same);
  }
}

TEST(GitTokenEnvironment, AddsAfterEntriesTheUserGave) {
  struct Case {
    std::optional<std::string> Count;
    std::string Index;
  };
  for (const Case& c : {Case{std::nullopt, "0"}, Case{"2", "2"}}) {
    ScopedEnvVar count{"GIT_CONFIG_COUNT", c.Count};
    EXPECT_THAT(
        gitTokenEnvironment("127.0.0.1:3443", "abc"),
        ::testing::ElementsAre(fmt::format("GIT_CONFIG_COUNT={}", std::stoi(c.Index) + 1),
                               fmt::format("GIT_CONFIG_KEY_{}=http.https://127.0.0.1:3443/.extraHeader", c.Index),
                               fmt::format("GIT_CONFIG_VALUE_{}=Authorization: token abc", c.Index)));
  }
}

TEST(ReadTokenFile, OnlyAFileKeptToItsOwner) {
  TempFolder folder;
  struct Case {
    std::string Content;
    mode_t Mode;
    std::string Token;  // empty when refused
    std::string Error;  // the end of the message when refused
  };
  for (const Case& c : {
           Case{"abc123\n", 0600, "abc123", ""},
           Case{"  abc123 \r\n\n", 0400, "abc123", ""},
           Case{"abc123\n", 0640, "", "may be read or changed by others (mode 0640): run chmod 600 "},
           Case{"abc123\n", 0604, "", "may be read or changed by others (mode 0604): run chmod 600 "},
           Case{"abc123\n", 0620, "", "may be read or changed by others (mode 0620): run chmod 600 "},
           Case{"\n", 0600, "", ": the token is empty"},
           Case{"abc\nInjected: header\n", 0600, "", ": the token holds control characters"},
       }) {
    SCOPED_TRACE(c.Content + fmt::format(" {:o}", c.Mode));
    std::string path = folder / "token";
    writeFile(path, c.Content);
    ASSERT_EQ(::chmod(path.c_str(), c.Mode), 0);
    auto token = readTokenFile(path);
    if (c.Token.empty()) {
      ASSERT_FALSE(token.has_value());
      EXPECT_THAT(token.error().message(), ::testing::HasSubstr(c.Error));
    } else {
      ASSERT_TRUE(token.has_value()) << token.error().message();
      EXPECT_EQ(*token, c.Token);
    }
  }
  auto folderToken = readTokenFile(folder.path());
  ASSERT_FALSE(folderToken.has_value());
  EXPECT_THAT(folderToken.error().message(), ::testing::HasSubstr("is not a regular file"));
}

}  // namespace
}  // namespace ze::builder

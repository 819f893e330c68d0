/*
 * Checks how a program's name is turned into a path: bare names are sought through the PATH
 * folders in order, names with a slash are taken as paths, and a match that depends on the current
 * directory is refused. A fixture builds one folder for each kind of entry and makes their parent
 * the working directory. The tests then pass PATH values in directly or, in the last one, set the
 * variable of the process.
 */
#include "os/program_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/files.h"
#include "support/scoped_state.h"
#include "support/temp_folder.h"

namespace ze::os {
namespace {

using ze::testing::ScopedEnvVar;
using ze::testing::ScopedWorkingDirectory;
using ze::testing::TempFolder;
using ze::testing::writeFile;

constexpr std::string_view notFound = "executable file not found in $PATH";
constexpr std::string_view relative = "cannot run executable found relative to current directory";

std::string lookupError(std::string_view name, std::string_view reason) {
  return fmt::format("exec: \"{}\": {}", name, reason);
}

// Folders that each hold one kind of entry named "prog". The tree is also the
// working directory, with an executable "prog" of its own, so that "." and
// empty PATH elements find something.
class ProgramLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir makes one level at a time, so "dirnamed" has to come before "dirnamed/prog". That
    // inner folder bears the program's name and has its execute bits set, yet is no program.
    for (const char* folder :
         {"exe", "other", "noexec", "dirnamed", "dirnamed/prog", "linked", "broken", "empty", "rel"})
      ASSERT_EQ(::mkdir((tree / folder).c_str(), 0755), 0) << folder;
    writeFile(tree / "exe/prog", "#!/bin/sh\n", 0755);
    writeFile(tree / "other/prog", "#!/bin/sh\n", 0755);
    writeFile(tree / "noexec/prog", "#!/bin/sh\n", 0644);
    writeFile(tree / "rel/prog", "#!/bin/sh\n", 0755);
    writeFile(tree / "prog", "#!/bin/sh\n", 0755);
    ASSERT_EQ(::symlink((tree / "exe/prog").c_str(), (tree / "linked/prog").c_str()), 0);
    // The target is never created, which leaves the link broken.
    ASSERT_EQ(::symlink((tree / "nowhere").c_str(), (tree / "broken/prog").c_str()), 0);
  }

  // "@/" in a PATH value stands for the tree's absolute path.
  std::string expand(std::string_view text) const {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      // With the tree at /tmp/t, "@/exe:." becomes "/tmp/t/exe:.". The extra step of i skips the
      // slash, which has already been added. An "@" without a slash after it is copied as it
      // stands.
      if (text.substr(i, 2) == "@/") {
        out += tree.path() + "/";
        ++i;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  // Must be declared before cwd, which is built from its path. Members are destroyed in reverse
  // order, so cwd goes first, while the folder still exists.
  TempFolder tree;
  ScopedWorkingDirectory cwd{tree.path()};
};

struct LookupCase {
  const char* Label;
  const char* Name;
  std::optional<const char*> PathEnv;  // nullopt: PATH unset
  std::optional<const char*> Found;    // the path given back, "@/" for the tree
  std::string_view Reason;             // the error's last part when nothing is found
};

TEST_F(ProgramLookup, SearchesPathInOrderAndRefusesRelativeMatches) {
  // A relative match ends the search with an error instead of being skipped: "rel:@/exe" fails
  // although exe holds the program. Unusable entries are skipped, so "@/noexec:@/exe" succeeds. An
  // empty element means the current folder, so "@/empty:" finds nothing in its first folder and
  // then meets the tree's own "prog".
  const LookupCase cases[] = {
      {"unset PATH searches nowhere, not even the current folder", "prog", std::nullopt, std::nullopt, notFound},
      {"empty PATH searches nowhere", "prog", "", std::nullopt, notFound},
      {"a lone colon is two current-folder elements", "prog", ":", std::nullopt, relative},
      {"dot first", "prog", ".:@/exe", std::nullopt, relative},
      {"absolute first wins over a later dot", "prog", "@/exe:.", "@/exe/prog", {}},
      {"relative folder first, even though a later absolute one has it", "prog", "rel:@/exe", std::nullopt, relative},
      {"empty element first", "prog", ":@/exe", std::nullopt, relative},
      {"trailing empty element is the current folder", "prog", "@/empty:", std::nullopt, relative},
      {"non-executable first match is passed over", "prog", "@/noexec:@/exe", "@/exe/prog", {}},
      {"a folder of the program's name is passed over", "prog", "@/dirnamed:@/other", "@/other/prog", {}},
      {"a broken link is passed over", "prog", "@/broken:@/other", "@/other/prog", {}},
      {"a link to an executable counts", "prog", "@/linked", "@/linked/prog", {}},
      {"the first of two absolute matches wins", "prog", "@/empty:@/other:@/exe", "@/other/prog", {}},
      {"passing over a non-executable still refuses a later dot", "prog", "@/noexec:.", std::nullopt, relative},
      {"only unusable entries", "prog", "@/empty:@/noexec:@/dirnamed:@/broken", std::nullopt, notFound},
      {"missing program", "ze-missing", "@/exe:.:@/other", std::nullopt, notFound},
      {"a name with a slash is a path, PATH unused", "./prog", std::nullopt, "./prog", {}},
      {"a relative name with a slash is not refused", "exe/prog", "@/other", "exe/prog", {}},
      {"an absolute name", "@/other/prog", "", "@/other/prog", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    std::string name = expand(c.Name);
    std::optional<std::string> pathEnv;
    // An unset PATH and an empty one are separate cases, so the optional stays empty for the
    // first. The string lives outside the call because lookPath is handed only a view of it.
    if (c.PathEnv) pathEnv = expand(*c.PathEnv);
    auto result = lookPath(name, pathEnv ? std::optional<std::string_view>(*pathEnv) : std::nullopt);
    if (c.Found) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, expand(*c.Found));
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().message(), lookupError(name, c.Reason));
    }
  }
}

// The name is checked as it stands; the reason is the system's.
TEST_F(ProgramLookup, NameWithSlashMustBeAnExecutableFile) {
  struct Case {
    const char* Name;
    const char* Reason;
  };
  // None of these names falls back on PATH, although the folder passed in below holds a usable
  // "prog". "noexec/prog" exists but has mode 0644, and "./exe" is a folder.
  const Case cases[] = {
      {"./missing", "no such file or directory"},
      {"noexec/prog", "permission denied"},
      {"./exe", "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto result = lookPath(c.Name, expand("@/exe"));
    ASSERT_FALSE(result.has_value()) << *result;
    // Only the start and the end of the message are fixed, so text between the name and the reason
    // is allowed.
    EXPECT_THAT(result.error().message(), ::testing::StartsWith(fmt::format("exec: \"{}\": ", c.Name)));
    EXPECT_THAT(result.error().message(), ::testing::EndsWith(c.Reason));
  }
}

// Without a second argument, lookPath takes PATH from the environment. Each block has its own
// scope, so one setting is gone before the next is made. The same rules hold as for a PATH passed
// in: noexec is passed over, and a leading dot is refused.
TEST_F(ProgramLookup, ReadsTheProcessPath) {
  {
    ScopedEnvVar path("PATH", expand("@/noexec:@/exe"));
    auto result = lookPath("prog");
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, tree / "exe/prog");
  }
  {
    ScopedEnvVar path("PATH", std::nullopt);
    auto result = lookPath("prog");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), lookupError("prog", notFound));
  }
  {
    ScopedEnvVar path("PATH", expand(".:@/exe"));
    auto result = lookPath("prog");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), lookupError("prog", relative));
  }
}

}  // namespace
}  // namespace ze::os

/*
 * Checks two questions about symbolic links against real folders made in a temporary folder:
 * whether a tree's links stay inside it and the tree keeps to its bounds, and which leading part
 * of a path is a link. The first test runs a table in which each row builds its own tree under a
 * fresh "top" and gives the exact error expected, or none. The second works with relative paths,
 * so it moves the process into its folder and back.
 */
#include "os/link_containment.h"

#include "support/files.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ze::os {
namespace {

namespace fs = std::filesystem;
using ze::testing::TempFolder;
using ze::testing::writeFile;

TEST(LinksStayInside, RefusesLinksThatLeadOutAndTreesPastTheBounds) {
  // Both bounds are inclusive: folders 1/2/3 pass and 1/2/3/4 fails at a depth of 3, and 21 files
  // are one more than the 20 allowed.
  const TreeBounds bounds = {.MaxEntries = 20, .MaxDepth = 3};
  const struct {
    const char* Name;
    void (*Build)(const std::string& top, const std::string& outside);
    std::string Error;  // with {top} for the folder; empty: it passes
  } cases[] = {
      {"plain files and folders",
       [](const std::string& top, const std::string&) {
         fs::create_directories(top + "/a/b");
         writeFile(top + "/a/b/f", "x");
       },
       ""},
      {"links inside, to a file, a folder and a link",
       [](const std::string& top, const std::string&) {
         fs::create_directories(top + "/a/b");
         writeFile(top + "/f", "x");
         // A relative target is resolved from the folder that holds the link, so from top/a the
         // "../f" reaches top/f and stays inside.
         fs::create_symlink("../f", top + "/a/up-to-f");
         fs::create_symlink("a/b", top + "/to-b");
         fs::create_symlink("to-b", top + "/to-to-b");
       },
       ""},
      {"absolute link",
       [](const std::string& top, const std::string& outside) {
         fs::create_directories(top + "/a");
         fs::create_symlink(outside, top + "/a/out");
       },
       "{top}/a/out is a symbolic link that leads out of {top}"},
      {"relative link past the top",
       [](const std::string& top, const std::string&) { fs::create_symlink("../outside", top + "/out"); },
       "{top}/out is a symbolic link that leads out of {top}"},
      {"past the top and back in",
       [](const std::string& top, const std::string&) {
         writeFile(top + "/f", "x");
         // The target ends at a file inside, yet the path steps above the top on its way there,
         // and that alone has it refused.
         fs::create_symlink("../top/f", top + "/round");
       },
       "{top}/round is a symbolic link that leads out of {top}"},
      {"a chain that ends outside",
       [](const std::string& top, const std::string& outside) {
         // Both links lead out, but the expected error names "first", the one that reaches the
         // outside through the other.
         fs::create_symlink(outside, top + "/last");
         fs::create_symlink("last", top + "/first");
       },
       "{top}/first is a symbolic link that leads out of {top}"},
      {"dangling link",
       [](const std::string& top, const std::string&) { fs::create_symlink("missing", top + "/dangling"); },
       "{top}/dangling is a symbolic link that leads out of {top}"},
      {"three folders deep", [](const std::string& top, const std::string&) { fs::create_directories(top + "/1/2/3"); },
       ""},
      {"four folders deep",
       [](const std::string& top, const std::string&) { fs::create_directories(top + "/1/2/3/4"); },
       "{top} has folders nested more than 3 deep"},
      {"too many entries",
       [](const std::string& top, const std::string&) {
         for (int i = 0; i < 21; ++i) writeFile(top + "/f" + std::to_string(i), "x");
       },
       "{top} holds more than 20 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempFolder root;
    const std::string top = root / "top";
    fs::create_directories(top);
    // The target outside really exists, so links to it are refused for leading out and not for
    // dangling.
    writeFile(root / "outside", "secret");
    c.Build(top, root / "outside");
    auto checked = linksStayInside(top, bounds);
    if (c.Error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked);
    std::string expected = c.Error;
    // Puts the real folder in place of each {top}, which is 5 characters long. Some messages hold
    // it twice, hence the loop.
    for (std::size_t at; (at = expected.find("{top}")) != std::string::npos;) expected.replace(at, 5, top);
    EXPECT_EQ(checked.error().message(), expected);
  }
}

TEST(FirstLinkOnPath, FindsTheFirstLeadingPartThatIsALink) {
  TempFolder root;
  fs::create_directories(root / "real/web");
  fs::create_symlink("real", root / "linked");
  fs::create_symlink("web", root / "real/alias");
  // The paths below are relative, so the working directory has to move. The checks are EXPECT, not
  // ASSERT, so that a failed one still reaches the line that moves it back before the folder goes
  // away.
  const std::string cwd = fs::current_path();
  fs::current_path(root.path());
  EXPECT_EQ(firstLinkOnPath("real/web"), std::nullopt);
  EXPECT_EQ(firstLinkOnPath("missing/web"), std::nullopt);
  EXPECT_EQ(firstLinkOnPath("linked/web"), "linked");
  // "real" is a plain folder, so the walk goes on and the whole path is the first part that is a
  // link.
  EXPECT_EQ(firstLinkOnPath("real/alias"), "real/alias");
  EXPECT_EQ(firstLinkOnPath("linked"), "linked");
  fs::current_path(cwd);
}

}  // namespace
}  // namespace ze::os

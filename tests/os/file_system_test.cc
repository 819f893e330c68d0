/*
 * Builds small trees in temporary folders and checks on the real file system how a tree is
 * removed, a folder listed and the working directory changed. The removal tests share a fixture
 * whose tree holds links to a folder and a file outside it, so a removal that followed a link
 * would destroy something the tests look at. An immutable file and an unwritable folder show that
 * removal goes on past a failure and reports the first one. Tests that need rights the machine
 * does not grant are skipped.
 */
#include "os/file_system.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/files.h"
#include "support/forked_child.h"
#include "support/scoped_immutable.h"
#include "support/scoped_state.h"
#include "support/temp_folder.h"

namespace ze::os {
namespace {

using ze::testing::entryExists;
using ze::testing::readFile;
using ze::testing::ScopedImmutable;
using ze::testing::ScopedWorkingDirectory;
using ze::testing::TempFolder;
using ze::testing::writeFile;

// Parents must be listed before their subfolders, since mkdir makes one level only. A failed
// ASSERT leaves this helper, not the test that called it.
void makeFolders(const TempFolder& root, std::initializer_list<const char*> folders) {
  for (const char* folder : folders) ASSERT_EQ(::mkdir((root / folder).c_str(), 0755), 0) << folder;
}

// The target is stored as text and need not exist, which is how the broken links are made.
void makeLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// A folder outside the tree under removal, which links inside it point at.
class RemoveAll : public ::testing::Test {
 protected:
  void SetUp() override {
    makeFolders(root, {"outside", "tree", "tree/a", "tree/a/b", "tree/a/b/c", "tree/empty"});
    writeFile(root / "outside/keep.txt", "kept");
    writeFile(root / "tree/top.txt", "x");
    writeFile(root / "tree/a/b/c/deep.txt", "x");
    writeFile(root / "tree/a/mid.txt", "x");
    // The three links cover the cases a removal can meet: one to a folder, one to a file and one
    // that leads nowhere.
    makeLink(root / "outside", root / "tree/a/to-outside");
    makeLink(root / "outside/keep.txt", root / "tree/to-file");
    makeLink(root / "nowhere", root / "tree/a/b/broken");
  }

  void expectOutsideIntact() { EXPECT_EQ(readFile(root / "outside/keep.txt"), "kept"); }

  TempFolder root;
};

TEST_F(RemoveAll, RemovesATreeWithoutFollowingLinks) {
  auto removed = removeAll(root / "tree");
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_FALSE(entryExists(root / "tree"));
  expectOutsideIntact();
}

TEST_F(RemoveAll, RelativePath) {
  ScopedWorkingDirectory cwd(root.path());
  auto removed = removeAll("tree");
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_FALSE(entryExists(root / "tree"));
  expectOutsideIntact();
}

TEST_F(RemoveAll, SingleEntries) {
  makeLink(root / "outside", root / "link-to-folder");
  makeLink(root / "nowhere", root / "broken-link");
  // For each link the entry itself must go, not what it leads to. The broken one also shows that a
  // missing target is not taken for a missing entry.
  for (const char* name : {"link-to-folder", "broken-link", "tree/top.txt", "tree/empty"}) {
    SCOPED_TRACE(name);
    auto removed = removeAll(root / name);
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_FALSE(entryExists(root / name));
  }
  expectOutsideIntact();
  EXPECT_TRUE(entryExists(root / "tree/a/b/c/deep.txt"));
}

TEST_F(RemoveAll, AbsentPathIsNoFailure) {
  // The second name lacks its parent folder too, and that also counts as already removed.
  for (const char* name : {"nope", "nope/deeper"}) {
    SCOPED_TRACE(name);
    auto removed = removeAll(root / name);
    EXPECT_TRUE(removed.has_value()) << removed.error().message();
  }
  EXPECT_TRUE(entryExists(root / "tree/a/b/c/deep.txt"));
}

TEST_F(RemoveAll, GoesOnPastAnImmutableEntry) {
  makeFolders(root, {"tree/keep"});
  writeFile(root / "tree/keep/frozen", "x");
  // Not even root can unlink an immutable file, so this failure can be provoked without dropping
  // privileges.
  ScopedImmutable frozen(root / "tree/keep/frozen");
  if (!frozen.ok()) GTEST_SKIP() << "cannot mark a file immutable here (needs CAP_LINUX_IMMUTABLE and ext4-like fs)";

  auto removed = removeAll(root / "tree");
  ASSERT_FALSE(removed.has_value());
  // The folders keep and tree cannot be removed either, as they are not empty, but the error names
  // the file that was the cause.
  EXPECT_EQ(removed.error().message(), fmt::format("unlinkat {}: operation not permitted", root / "tree/keep/frozen"));
  EXPECT_TRUE(entryExists(root / "tree/keep/frozen"));
  for (const char* gone : {"tree/a", "tree/top.txt", "tree/to-file", "tree/empty"})
    EXPECT_FALSE(entryExists(root / gone)) << gone;
  expectOutsideIntact();
}

// Runs removeAll(path) in a child process that has no root privileges, so
// that permission bits apply. Gives the error's text, "" on success, or
// nullopt when privileges cannot be dropped here.
std::optional<std::string> removeAllUnprivileged(const std::string& owned, const std::string& path) {
  constexpr uid_t nobody = 65534;
  // Root passes over permission bits. The files are therefore given to an ordinary user, and the
  // child then becomes that user.
  bool root = ::geteuid() == 0;
  if (root) {
    // lchown changes a link itself and not its target. The outside folder lies under `owned` as
    // well, so its permissions would not stop a removal that followed a link.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(owned))
      if (::lchown(entry.path().c_str(), nobody, nobody) != 0) return std::nullopt;
    // The iterator gives the entries below `owned` but not `owned` itself.
    if (::lchown(owned.c_str(), nobody, nobody) != 0) return std::nullopt;
  }
  return ze::testing::textFromChild([&](int) {
    // The user ID must change last: once it is given up, the process may no longer change its
    // groups.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(2);
    auto removed = removeAll(path);
    return removed ? std::string() : removed.error().message();
  });
}

TEST_F(RemoveAll, EmptiesFoldersInsideAnUnwritableFolder) {
  // locked/ cannot lose its entry sub/, but sub/ itself is writable: its
  // file goes, the rest of the tree goes, and the first failure is reported.
  makeFolders(root, {"tree/locked", "tree/locked/sub"});
  writeFile(root / "tree/locked/sub/file", "x");
  // Removing an entry needs write permission on the folder that holds it, not on the entry.
  ASSERT_EQ(::chmod((root / "tree/locked").c_str(), 0555), 0);

  // The result is only looked at after the mode is put back, so that neither a skip nor a failed
  // check leaves the folder locked.
  auto text = removeAllUnprivileged(root.path(), root / "tree");
  ::chmod((root / "tree/locked").c_str(), 0755);
  if (!text) GTEST_SKIP() << "cannot run a child without root privileges here";

  EXPECT_EQ(*text, fmt::format("unlinkat {}: permission denied", root / "tree/locked/sub"));
  EXPECT_FALSE(entryExists(root / "tree/locked/sub/file"));
  EXPECT_TRUE(entryExists(root / "tree/locked/sub"));
  for (const char* gone : {"tree/a", "tree/top.txt", "tree/to-file", "tree/empty"})
    EXPECT_FALSE(entryExists(root / gone)) << gone;
  expectOutsideIntact();
}

TEST(ListFolder, NamesInByteOrder) {
  TempFolder root;
  // In byte order "." comes before letters and capitals before small letters, so a listing sorted
  // by locale or without regard to case would differ.
  for (const char* name : {"b", "B", "a.b", ".hidden", "a", "ze-auth", "ze-Auth"}) writeFile(root / name, "");
  ASSERT_EQ(::mkdir((root / "folder").c_str(), 0755), 0);
  auto names = listFolder(root.path());
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B", "a", "a.b", "b", "folder", "ze-Auth", "ze-auth"}));

  auto missing = listFolder(root / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), fmt::format("open {}: no such file or directory", root / "nope"));
}

TEST(WorkingDirectory, ChangeAndRead) {
  TempFolder root;
  ASSERT_EQ(::mkdir((root / "inner").c_str(), 0755), 0);
  writeFile(root / "file", "");
  // Declared after `root` and so destroyed before it, while the temporary folder still exists.
  ScopedWorkingDirectory restore;

  ASSERT_TRUE(changeDirectory(root / "inner").has_value());
  auto cwd = currentDirectory();
  ASSERT_TRUE(cwd.has_value()) << cwd.error().message();
  // The system gives the directory with links resolved, and the temporary folder may itself be
  // reached through one.
  EXPECT_EQ(*cwd, std::filesystem::canonical(root / "inner").string());

  struct Case {
    std::string Path;
    std::string Error;
  };
  // "nope" is relative and is looked up in inner, the working directory by now.
  const Case failures[] = {
      {"nope", "chdir nope: no such file or directory"},
      {root / "file", fmt::format("chdir {}: not a directory", root / "file")},
  };
  for (const auto& c : failures) {
    auto changed = changeDirectory(c.Path);
    ASSERT_FALSE(changed.has_value()) << c.Path;
    EXPECT_EQ(changed.error().message(), c.Error);
  }
  EXPECT_EQ(currentDirectory().value_or(""), *cwd) << "a failed change must leave the directory alone";

  // A working directory that was removed has no name any more.
  ASSERT_EQ(::rmdir((root / "inner").c_str()), 0);
  auto gone = currentDirectory();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "getwd: no such file or directory");
}

}  // namespace
}  // namespace ze::os

// Writing inside one folder: links at the folder, at a file's name or at a
// subfolder are refused or replaced, never followed, and nothing outside
// the folder changes.
#include "os/folder_writer.h"

#include "support/files.h"
#include "support/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ze::os {
namespace {

using ::testing::HasSubstr;
using ze::testing::readFile;
using ze::testing::TempFolder;
using ze::testing::writeFile;

TEST(FolderWriter, MakesTheFolderAndItsParentsAndWritesFiles) {
  TempFolder temp;
  // None of a, a/b and a/b/out exists yet; opening makes all three.
  auto out = FolderWriter::open(temp / "a/b/out");
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->writeFile("unit", "text", 0644));
  // The subfolder is made on request and comes back as a writer of its own, with its full path.
  auto sub = out->subfolder("ze-auth");
  ASSERT_TRUE(sub) << sub.error().message();
  ASSERT_TRUE(sub->writeFile("Dockerfile", "FROM x\n", 0644));
  EXPECT_EQ(readFile(temp / "a/b/out/unit"), "text");
  EXPECT_EQ(readFile(temp / "a/b/out/ze-auth/Dockerfile"), "FROM x\n");
  EXPECT_EQ(sub->path(), temp / "a/b/out/ze-auth");
}

TEST(FolderWriter, RefusesALinkAtTheFolderOrASubfolder) {
  TempFolder temp;
  ASSERT_EQ(::mkdir((temp / "elsewhere").c_str(), 0755), 0);
  // The link leads to a real folder, so an open that followed it would succeed and files would
  // land in elsewhere.
  ASSERT_EQ(::symlink((temp / "elsewhere").c_str(), (temp / "out").c_str()), 0);
  auto atFolder = FolderWriter::open(temp / "out");
  ASSERT_FALSE(atFolder);
  EXPECT_EQ(atFolder.error().message(), fmt::format("open {}: is a symbolic link", temp / "out"));

  auto real = FolderWriter::open(temp / "real");
  ASSERT_TRUE(real);
  // Placed after the parent was opened: the check has to happen when the subfolder is asked for,
  // not just when the outer folder is opened.
  ASSERT_EQ(::symlink((temp / "elsewhere").c_str(), (temp / "real/sub").c_str()), 0);
  auto atSubfolder = real->subfolder("sub");
  ASSERT_FALSE(atSubfolder);
  EXPECT_EQ(atSubfolder.error().message(), fmt::format("open {}: is a symbolic link", temp / "real/sub"));
  EXPECT_FALSE(ze::testing::entryExists(temp / "elsewhere/anything"));
}

// A link or a second name of an outside file, left where a file is to go,
// is replaced; the file it led to keeps its content.
TEST(FolderWriter, ReplacesALinkOrAHardLinkAtAFilesNameInsteadOfWritingThroughIt) {
  TempFolder temp;
  writeFile(temp / "outside", "precious");
  auto out = FolderWriter::open(temp / "out");
  ASSERT_TRUE(out);
  ASSERT_EQ(::symlink((temp / "outside").c_str(), (temp / "out/by-link").c_str()), 0);
  // A hard link is no link to the system but the same file under a second name, so refusing to
  // follow symbolic links does not help here. Truncating by-name would empty outside as well; only
  // a new file put in its place keeps the old content.
  ASSERT_EQ(::link((temp / "outside").c_str(), (temp / "out/by-name").c_str()), 0);
  ASSERT_TRUE(out->writeFile("by-link", "new", 0644));
  ASSERT_TRUE(out->writeFile("by-name", "new", 0644));
  EXPECT_EQ(readFile(temp / "outside"), "precious");
  EXPECT_EQ(readFile(temp / "out/by-link"), "new");
  // lstat looks at the entry itself; stat would follow a link left there and report a regular file
  // all the same.
  struct stat st {};
  ASSERT_EQ(::lstat((temp / "out/by-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(FolderWriter, CopiesARegularFileAndRefusesALinkAsTheSource) {
  TempFolder temp;
  // 307200 bytes and a different ending of 3 more: a copy that stops early or loses its last bytes
  // does not compare equal.
  std::string big(300 * 1024, 'x');
  big += "end";
  writeFile(temp / "program", big, 0755);
  ASSERT_EQ(::symlink((temp / "program").c_str(), (temp / "link").c_str()), 0);
  auto out = FolderWriter::open(temp / "out");
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->copyFile("program", temp / "program", 0755));
  EXPECT_EQ(readFile(temp / "out/program"), big);
  auto linked = out->copyFile("linked", temp / "link", 0755);
  ASSERT_FALSE(linked);
  // The message must name the source, which is the link, and not the file to be made.
  EXPECT_THAT(linked.error().message(), HasSubstr(temp / "link"));
  // A refused source must not leave an empty file at the destination.
  EXPECT_FALSE(ze::testing::entryExists(temp / "out/linked"));
}

TEST(FolderWriter, RefusesNamesThatAreNotPlain) {
  TempFolder temp;
  auto out = FolderWriter::open(temp / "out");
  ASSERT_TRUE(out);
  // A name has to be a single component. "a/b" is refused although it would stay inside the
  // folder, and the empty name, "." and ".." name no new entry in it.
  for (const char* name : {"", ".", "..", "a/b", "../escape"}) {
    EXPECT_FALSE(out->writeFile(name, "x", 0644)) << name;
    EXPECT_FALSE(out->subfolder(name)) << name;
  }
  // Where "../escape" would have landed, seen from out.
  EXPECT_FALSE(ze::testing::entryExists(temp / "escape"));
}

}  // namespace
}  // namespace ze::os

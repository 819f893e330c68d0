/*
 * Checks writing a file in one call and piece by piece, and the descriptor owner that reports a
 * failed close. Real files, links, a FIFO and a device that is always full provoke the system's
 * errors, and each message must name the operation and the path. A writer is created, written to
 * and then finished; the last step gives up its descriptor.
 */
#include "os/file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/files.h"
#include "support/scoped_state.h"
#include "support/temp_folder.h"

namespace ze::os {
namespace {

using ze::testing::modeOf;
using ze::testing::ScopedUmask;
using ze::testing::TempFolder;

TEST(WriteFile, CreatesWithTheModeOrReplacesKeepingTheOldMode) {
  TempFolder root;
  // Fixes the mask that applies to new files: 0666 without the bits of 022 gives the 0644 expected
  // below.
  ScopedUmask umask(022);
  const std::string path = root / "Caddyfile";
  ASSERT_TRUE(writeFile(path, "first, and longer\n", 0666));
  EXPECT_EQ(ze::testing::readFile(path), "first, and longer\n");
  EXPECT_EQ(modeOf(path), 0644u);

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // The new text is shorter on purpose: written over the old one without truncation, it would
  // leave "and longer" behind it.
  ASSERT_TRUE(writeFile(path, "second\n", 0666));
  EXPECT_EQ(ze::testing::readFile(path), "second\n") << "truncated, not overwritten in place";
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(WriteFile, ReportsAFailedWrite) {
  // /dev/full takes the open and refuses every write.
  auto written = writeFile("/dev/full", "text", 0644);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "write /dev/full: no space left on device");
}

TEST(WriteFile, RefusesALinkAFolderAndAFifoWithoutAReader) {
  TempFolder root;
  ze::testing::writeFile(root / "target", "kept");
  ASSERT_EQ(::symlink((root / "target").c_str(), (root / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((root / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string Path;
    std::string Error;
  };
  // A FIFO opened for writing normally blocks until a reader comes; this error is what an open
  // that does not wait gets. The last case shows that missing parent folders are not made.
  const Case cases[] = {
      {root / "link", "open " + root / "link" + ": too many levels of symbolic links"},
      {root / "folder", "open " + root / "folder" + ": is a directory"},
      {root / "fifo", "open " + root / "fifo" + ": no such device or address"},
      {root / "missing/file", "open " + root / "missing/file" + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto written = writeFile(c.Path, "text", 0644);
    ASSERT_FALSE(written) << c.Path;
    EXPECT_EQ(written.error().message(), c.Error);
  }
  EXPECT_EQ(ze::testing::readFile(root / "target"), "kept");
}

TEST(FileWriter, WritesPiecesInOrderAndFinishesOnce) {
  TempFolder root;
  auto file = FileWriter::create(root / "out", 0644);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->path(), root / "out");
  ASSERT_TRUE(file->write("one "));
  // An empty piece succeeds and adds nothing.
  ASSERT_TRUE(file->write(""));
  ASSERT_TRUE(file->write("two"));
  ASSERT_TRUE(file->finish());
  EXPECT_EQ(ze::testing::readFile(root / "out"), "one two");
  // After finish() the descriptor is gone: a write fails, a second finish has nothing to close.
  auto late = file->write("three");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "write " + root / "out" + ": bad file descriptor");
  EXPECT_TRUE(file->finish());
}

TEST(UniqueFd, CloseReportsFailureAndLetsTheDescriptorGo) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read(fds[0]);
  UniqueFd write(fds[1]);
  EXPECT_TRUE(read.close());
  EXPECT_FALSE(read);
  EXPECT_TRUE(read.close()) << "nothing left to close";

  // Closed behind the owner's back: the owner's close is the failure it reports.
  ASSERT_EQ(::close(write.get()), 0);
  // No descriptor may be opened between the two closes: it could take the freed number, and this
  // call would then close it without an error.
  auto closed = write.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "bad file descriptor");
  // The number is dropped even after a failure, so the destructor cannot close a descriptor that
  // has since been given the same number.
  EXPECT_EQ(write.get(), -1);
}

}  // namespace
}  // namespace ze::os

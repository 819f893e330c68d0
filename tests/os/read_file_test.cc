/*
 * Runs readFile on real files, links, FIFOs and devices and checks both what it returns within a
 * byte limit and the exact error text when it refuses. Each test builds its files in a TempFolder
 * of its own. isTooLarge is checked beside the messages, because it has to tell an exceeded limit
 * from every other refusal tried here.
 */
#include "os/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/files.h"
#include "support/temp_folder.h"

namespace ze::os {
namespace {

using ze::testing::TempFolder;

constexpr std::size_t cap = 1024 * 1024;

TEST(ReadFile, ReadsARegularFileUpToTheCapAndRefusesOneByteMore) {
  TempFolder root;
  const std::string exact(cap, 'x');
  ze::testing::writeFile(root / "exact", exact);
  ze::testing::writeFile(root / "over", exact + "y");
  ze::testing::writeFile(root / "empty", "");
  ASSERT_EQ(::symlink((root / "exact").c_str(), (root / "link").c_str()), 0);

  // The limit is inclusive: 1048576 bytes pass, and one more is refused below. value_or turns a
  // failed read into the text "failed", so it shows as a mismatch.
  EXPECT_EQ(readFile(root / "exact", cap).value_or("failed"), exact);
  EXPECT_EQ(readFile(root / "link", cap).value_or("failed"), exact) << "a link to a regular file counts";
  // A limit of 0 still admits an empty file, since 0 bytes do not exceed it.
  EXPECT_EQ(readFile(root / "empty", 0).value_or("failed"), "");
  auto over = readFile(root / "over", cap);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "read " + root / "over" + ": the file is larger than the limit of 1 MiB");
  auto small = readFile(root / "exact", 10);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "read " + root / "exact" + ": the file is larger than the limit of 10 bytes");
  EXPECT_TRUE(isTooLarge(over.error()));
  EXPECT_TRUE(isTooLarge(small.error()));
}

TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempFolder root;
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((root / "folder").c_str(), 0755), 0);
  struct Case {
    std::string Path;
    std::string Error;
  };
  const Case cases[] = {
      {root / "fifo", "read " + root / "fifo" + ": not a regular file"},  // no writer: a blocking open would hang
      {"/dev/zero", "read /dev/zero: not a regular file"},                // endless
      {root / "folder", "read " + root / "folder" + ": is a directory"},
      {root / "missing", "open " + root / "missing" + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto text = readFile(c.Path, cap);
    ASSERT_FALSE(text) << c.Path;
    EXPECT_EQ(text.error().message(), c.Error);
    EXPECT_FALSE(isTooLarge(text.error())) << c.Path;
  }
}

TEST(ReadFile, AnyKindReadsAFifoAndStillBoundsADevice) {
  TempFolder root;
  const std::string fifo = root / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO normally blocks until its other end is opened too, so writer and reader cannot
  // share one thread.
  std::thread writer([&] { ze::testing::writeFile(fifo, "key: value\n"); });
  auto text = readFile(fifo, cap, FileKinds::any);
  writer.join();
  EXPECT_EQ(text.value_or("failed"), "key: value\n");

  // The device never reports an end, so the limit alone stops this read.
  auto endless = readFile("/dev/zero", cap, FileKinds::any);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "read /dev/zero: the file is larger than the limit of 1 MiB");
  EXPECT_TRUE(isTooLarge(endless.error()));
}

}  // namespace
}  // namespace ze::os

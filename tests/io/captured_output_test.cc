/*
 * Checks a stream capture against a limit of 16 bytes, so that a few bytes decide whether it stays
 * in memory or spills to a temporary file. Tests push bytes through a pipe with feed(), which
 * writes and reads in turn on one thread, then compare what writeTo delivers with what was sent.
 * Two parameterised suites vary the chunk sizes and the kind of destination. The remaining tests
 * cover repeated writing, a missing temporary folder, pipe growth and descriptors that refuse a
 * read or a write.
 */
#include "io/captured_output.h"

#include <fcntl.h>

#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture_io.h"
#include "support/scoped_state.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ze::io {
namespace {

using testing::Pipe;
using testing::readAll;
using testing::written;

// Small enough that a few bytes cross it.
constexpr size_t memoryLimit = 16;

// Every byte value, in an order that shows a reordering.
std::string pattern(size_t size) {
  std::string text(size, '\0');
  // As 7 and 256 share no factor, a full run of 256 bytes holds every value once, and i / 256
  // shifts the next run by one: index 0 gives 0, index 1 gives 7, index 256 gives 1793 % 256 = 1.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 256) % 256);
  return text;
}

// Hands `chunks` to `capture` through a pipe, one read per chunk, then ends
// the stream.
void feed(CapturedOutput& capture, const std::vector<std::string>& chunks) {
  Pipe pipe;
  for (const auto& chunk : chunks) {
    // Nobody reads while the write below runs, so a chunk larger than the pipe's buffer would
    // block this thread for good.
    ASSERT_LE(chunk.size(), 65536u) << "a chunk must fit the pipe";
    ASSERT_EQ(::write(pipe.Write.get(), chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    auto more = capture.readFrom(pipe.Read.get());
    ASSERT_TRUE(more.has_value()) << more.error().message();
    EXPECT_TRUE(*more);
  }
  // The read end reports the end of the stream only once the last write end is closed.
  pipe.Write.reset();
  auto more = capture.readFrom(pipe.Read.get());
  ASSERT_TRUE(more.has_value()) << more.error().message();
  EXPECT_FALSE(*more) << "the end of the stream";
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string text;
  for (const auto& chunk : chunks) text += chunk;
  return text;
}

// Name becomes part of the test's name, so it must be unique in the suite and hold only letters,
// digits and underscores.
struct LimitCase {
  std::string Name;
  std::vector<std::string> Chunks;
  bool Spills;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.Name; }

class CapturedOutputLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CapturedOutputLimit, KeepsTheFirstBytesInMemoryAndTheOrderAcrossTheSpill) {
  const LimitCase& c = GetParam();
  CapturedOutput capture(memoryLimit);
  feed(capture, c.Chunks);
  std::string expected = joined(c.Chunks);
  EXPECT_EQ(capture.size(), expected.size());
  EXPECT_EQ(capture.spilled(), c.Spills);
  EXPECT_EQ(written(capture), expected);
}

std::vector<std::string> manyChunks() {
  std::vector<std::string> chunks;
  std::string all = pattern(64 * 1024);
  // `at` moves past the chunk just taken before the size changes, so no byte is skipped or sent
  // twice. Sizes run 1, 4, 13, 40, 121, 364, 93 and stay between 1 and 1000.
  for (size_t at = 0, size = 1; at < all.size(); at += size, size = size * 3 % 1000 + 1)
    chunks.push_back(all.substr(at, size));
  return chunks;
}

// The limit itself still fits: 10 + 6 = 16 bytes stay in memory, while 16 + 1 spill. In
// ChunkAcrossTheLimit the second chunk straddles the limit, and a third follows the spill.
INSTANTIATE_TEST_SUITE_P(Chunks, CapturedOutputLimit,
                         ::testing::Values(LimitCase{"Nothing", {}, false},
                                           LimitCase{"UnderTheLimit", {"0123456789"}, false},
                                           LimitCase{"ExactlyTheLimit", {"0123456789", "abcdef"}, false},
                                           LimitCase{"OneByteOver", {"0123456789abcdef", "g"}, true},
                                           LimitCase{"ChunkAcrossTheLimit", {"0123456789", "abcdefghij", "klm"}, true},
                                           LimitCase{"FirstChunkOverTheLimit", {pattern(40)}, true},
                                           LimitCase{"ManyChunks", manyChunks(), true}),
                         [](const auto& info) { return info.param.Name; });

// Captures `size` bytes of the pattern, in pipe-sized chunks.
void captureBytes(CapturedOutput& capture, size_t size) {
  std::string all = pattern(size);
  std::vector<std::string> chunks;
  // Chunks of 65536 bytes are the largest feed() takes; 3 MiB and 7 bytes become 48 full chunks
  // and one of 7.
  for (size_t at = 0; at < all.size(); at += 65536) chunks.push_back(all.substr(at, 65536));
  feed(capture, chunks);
}

enum class Destination { file, appendedFile, pipe };

std::string destinationName(Destination destination) {
  switch (destination) {
    case Destination::file:
      return "File";
    case Destination::appendedFile:
      return "FileOpenedForAppending";
    case Destination::pipe:
      return "Pipe";
  }
  return "";
}

void PrintTo(Destination destination, std::ostream* os) { *os << destinationName(destination); }

class CapturedOutputWrite : public ::testing::TestWithParam<Destination> {};

TEST_P(CapturedOutputWrite, DeliversEveryByte) {
  constexpr size_t size = 3 * 1024 * 1024 + 7;  // far past the limit, and past any pipe's buffer
  CapturedOutput capture(memoryLimit);
  captureBytes(capture, size);
  ASSERT_TRUE(capture.spilled());

  const std::string before = "already there\n";
  std::string delivered;
  if (GetParam() == Destination::pipe) {
    Pipe pipe;
    // The reader has to run beside writeTo, which would otherwise block once the pipe's buffer is
    // full.
    std::thread reader([&] { delivered = readAll(pipe.Read.get()); });
    auto status = capture.writeTo(pipe.Write.get());
    // readAll returns only at the end of the stream, so the write end must close before the join,
    // or the join would never return.
    pipe.Write.reset();
    reader.join();
    EXPECT_TRUE(status.has_value()) << status.error().message();
  } else {
    std::string name = (std::filesystem::temp_directory_path() / "ze-captured-XXXXXX").string();
    UniqueFd created(::mkstemp(name.data()));
    ASSERT_EQ(::write(created.get(), before.data(), before.size()), static_cast<ssize_t>(before.size()));
    // The way a shell opens `>>`, or `>`.
    int flags = GetParam() == Destination::appendedFile ? O_WRONLY | O_APPEND : O_WRONLY | O_TRUNC;
    // A second open gives `file` its own flags and offset. The result is read back through
    // `created`, which mkstemp opened for reading and writing, since `file` is write-only. O_TRUNC
    // removes the 14 bytes of `before`, O_APPEND keeps them.
    UniqueFd file(::open(name.c_str(), flags | O_CLOEXEC));
    ::unlink(name.c_str());
    ASSERT_TRUE(file);
    auto status = capture.writeTo(file.get());
    EXPECT_TRUE(status.has_value()) << status.error().message();
    ::lseek(created.get(), 0, SEEK_SET);
    delivered = readAll(created.get());
  }

  std::string expected = pattern(size);
  if (GetParam() == Destination::appendedFile) expected = before + expected;
  EXPECT_EQ(delivered.size(), expected.size());
  // Compared as a bool so that a failure does not print megabytes of text.
  EXPECT_TRUE(delivered == expected) << "the bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Destinations, CapturedOutputWrite,
                         ::testing::Values(Destination::file, Destination::appendedFile, Destination::pipe),
                         [](const auto& info) { return destinationName(info.param); });

TEST(CapturedOutput, CanBeWrittenMoreThanOnce) {
  CapturedOutput capture(memoryLimit);
  feed(capture, {"0123456789", "abcdefghij"});
  EXPECT_EQ(written(capture), "0123456789abcdefghij");
  // The same 20 bytes must come again, so the first writeTo may not use up what was kept.
  EXPECT_EQ(written(capture), "0123456789abcdefghij");
}

// Without a temporary file memory still ends at the limit, or past the
// first alwaysKept bytes when the limit is smaller: the stream keeps its
// beginning and counts the rest, and says why.
TEST(CapturedOutput, KeepsTheFirstBytesAndCountsTheRestWhenNoTemporaryFileCanBeMade) {
  const std::string missing = "/nonexistent/ze-captured-output";
  const std::string sent = pattern(CaptureBudget::alwaysKept + 23);
  CapturedOutput capture(memoryLimit);
  {
    // The variable covers only the feeding, when the spill is tried; written() below needs a
    // usable temporary folder of its own.
    testing::ScopedEnvVar tmpdir("TMPDIR", missing);
    feed(capture, {sent.substr(0, 10), sent.substr(10, 40000), sent.substr(40010)});
  }

  EXPECT_FALSE(capture.spilled());
  // size() counts kept bytes only; the 23 sent beyond them show up in dropped().
  EXPECT_EQ(capture.size(), CaptureBudget::alwaysKept);
  EXPECT_EQ(capture.dropped(), 23u);
  ASSERT_TRUE(capture.spillError().has_value());
  EXPECT_EQ(capture.spillError()->message(), "create a temporary file in " + missing + ": no such file or directory");
  EXPECT_TRUE(written(capture) == sent.substr(0, CaptureBudget::alwaysKept)) << "not the stream's beginning";
}

// A stream that fills its default-sized pipe in one read gets a larger pipe;
// a trickle keeps the pipe it has. Either way every byte is kept.
TEST(CapturedOutput, GrowsThePipeOfAStreamThatFillsIt) {
  struct Case {
    size_t Written;
    bool Grows;
  };
  for (const auto& c : {Case{65536, true}, Case{100, false}}) {
    SCOPED_TRACE(c.Written);
    Pipe pipe;
    const int before = ::fcntl(pipe.Read.get(), F_GETPIPE_SZ);
    if (before != 65536) GTEST_SKIP() << "pipes here start at " << before << " bytes";
    const std::string text = pattern(c.Written);
    ASSERT_EQ(::write(pipe.Write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    CapturedOutput capture(memoryLimit);
    auto more = capture.readFrom(pipe.Read.get());
    ASSERT_TRUE(more.has_value()) << more.error().message();
    EXPECT_TRUE(*more);
    const int after = ::fcntl(pipe.Read.get(), F_GETPIPE_SZ);
    // When the pipe did not grow, the test asks for 1 MiB itself: EPERM shows that the kernel
    // refuses this user, so the test is skipped. `after` was read before this, so a request that
    // succeeds here still leaves the check below to fail.
    if (c.Grows && after == before && ::fcntl(pipe.Read.get(), F_SETPIPE_SZ, 1 << 20) < 0 && errno == EPERM)
      GTEST_SKIP() << "the per-user cap on pipe memory refuses larger pipes now (other tests hold them)";
    if (c.Grows)
      EXPECT_GT(after, before);
    else
      EXPECT_EQ(after, before);
    EXPECT_EQ(written(capture), text);
  }
}

TEST(CapturedOutput, ReportsAStreamThatCannotBeRead) {
  CapturedOutput capture(memoryLimit);
  Pipe pipe;
  // Reading the write end of a pipe fails.
  auto more = capture.readFrom(pipe.Write.get());
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message(), "read output: bad file descriptor");
}

TEST(CapturedOutput, ReportsADestinationThatCannotBeWritten) {
  CapturedOutput capture(memoryLimit);
  feed(capture, {"0123456789abcdefghij"});
  Pipe pipe;
  auto status = capture.writeTo(pipe.Read.get());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "write output: bad file descriptor");
}

}  // namespace
}  // namespace ze::io

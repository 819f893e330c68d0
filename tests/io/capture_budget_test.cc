// Several captured streams under one memory budget: together they never hold
// more than it, the largest move to the temporary file first, every stream
// still gives back exactly its own bytes, and when the file fails each keeps
// its beginning and counts what it dropped.
#include "io/capture_budget.h"
#include "io/captured_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture_io.h"
#include "support/scoped_state.h"

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ze::io {
namespace {

using testing::Pipe;
using testing::readAll;
using testing::written;

constexpr size_t KiB = 1024;

// Bytes that differ by stream and by position, so that a mix-up or a
// reordering shows.
std::string pattern(char stream, size_t from, size_t length) {
  std::string text(length, '\0');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(stream + (from + i) * 31 % 251);
  return text;
}

// One captured stream fed through a pipe of its own, and what was sent.
struct Stream {
  explicit Stream(char name, std::shared_ptr<CaptureBudget> budget) : Name(name), Capture(std::move(budget)) {}

  // Sends `length` more bytes (at most a pipeful) and has them read.
  void send(size_t length) {
    std::string text = pattern(Name, Sent.size(), length);
    ASSERT_EQ(::write(Pipe.Write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    Sent += text;
    auto more = Capture.readFrom(Pipe.Read.get());
    ASSERT_TRUE(more.has_value()) << more.error().message();
    ASSERT_TRUE(*more);
  }
  void close() {
    Pipe.Write.reset();
    auto more = Capture.readFrom(Pipe.Read.get());
    ASSERT_TRUE(more.has_value()) << more.error().message();
    EXPECT_FALSE(*more);
  }

  char Name;
  testing::Pipe Pipe;
  std::string Sent;
  CapturedOutput Capture;
};

struct Step {
  char Stream;
  size_t Bytes;
};

struct MoveCase {
  std::string Name;
  std::vector<Step> Steps;
  std::string SpilledAfter;  // the streams that write to the file at the end
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.Name; }

class CapturedOutputBudget : public ::testing::TestWithParam<MoveCase> {};

TEST_P(CapturedOutputBudget, MovesTheLargestStreamsFirstAndKeepsEveryStreamWholeAndInOrder) {
  const MoveCase& c = GetParam();
  auto budget = std::make_shared<CaptureBudget>(16 * KiB);
  std::map<char, std::unique_ptr<Stream>> streams;
  for (const Step& step : c.Steps) {
    auto& stream = streams[step.Stream];
    if (!stream) stream = std::make_unique<Stream>(step.Stream, budget);
    stream->send(step.Bytes);
    ASSERT_LE(budget->used(), budget->limit()) << "after " << step.Bytes << " bytes of " << step.Stream;
  }
  std::string spilled;
  for (auto& [name, stream] : streams) {
    stream->close();
    if (stream->Capture.spilled()) spilled += name;
    EXPECT_EQ(stream->Capture.dropped(), 0u) << name;
    EXPECT_EQ(stream->Capture.size(), stream->Sent.size()) << name;
    EXPECT_TRUE(written(stream->Capture) == stream->Sent) << name << ": the bytes differ";
  }
  EXPECT_EQ(spilled, c.SpilledAfter);
  streams.clear();
  EXPECT_EQ(budget->used(), 0u) << "the streams gave their memory back";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CapturedOutputBudget,
    ::testing::Values(
        MoveCase{"AllFit", {{'a', 4 * KiB}, {'b', 4 * KiB}, {'c', 4 * KiB}}, ""},
        // a holds the most when c needs room: a alone moves.
        MoveCase{"LargestMoves", {{'a', 9 * KiB}, {'b', 3 * KiB}, {'c', 2 * KiB}, {'c', 4 * KiB}}, "a"},
        // Once b holds more than c, b goes next, not c that needs the room;
        // a, already in the file, goes on writing there.
        MoveCase{"ThenTheNextLargest",
                 {{'a', 9 * KiB}, {'b', 3 * KiB}, {'c', 6 * KiB}, {'b', 6 * KiB}, {'a', 8 * KiB}, {'c', 6 * KiB}},
                 "ab"},
        // A stream that needs more than the whole budget goes to the file itself.
        MoveCase{"ChunkLargerThanTheBudget", {{'a', 2 * KiB}, {'b', 40 * KiB}, {'a', 1 * KiB}}, "b"},
        MoveCase{"ManySmallStreams",
                 {{'a', 1 * KiB},
                  {'b', 1 * KiB},
                  {'c', 1 * KiB},
                  {'d', 1 * KiB},
                  {'e', 1 * KiB},
                  {'f', 1 * KiB},
                  {'g', 1 * KiB},
                  {'h', 1 * KiB},
                  {'a', 5 * KiB},
                  {'b', 5 * KiB},
                  {'c', 5 * KiB}},
                 "ab"}),
    [](const auto& info) { return info.param.Name; });

// However large the budget, one stream alone keeps no more than
// streamLimit in memory; a quiet neighbour stays in memory.
TEST(CapturedOutputBudget, OneChattyStreamGoesToTheFileAtTheStreamLimit) {
  auto budget = std::make_shared<CaptureBudget>(64 * CaptureBudget::streamLimit);
  Stream chatty('c', budget);
  Stream quiet('q', budget);
  quiet.send(KiB);
  while (chatty.Sent.size() < CaptureBudget::streamLimit + 64 * KiB) {
    chatty.send(64 * KiB);
    ASSERT_LE(budget->used(), CaptureBudget::streamLimit + KiB);
  }
  chatty.close();
  quiet.close();
  EXPECT_TRUE(chatty.Capture.spilled());
  EXPECT_FALSE(quiet.Capture.spilled());
  EXPECT_TRUE(written(chatty.Capture) == chatty.Sent);
  EXPECT_TRUE(written(quiet.Capture) == quiet.Sent);
}

// A stream that fills its pipe (its child waited for the capture) is known
// to be chatty and goes to the file past one grown pipeful; one that never
// does keeps up to the stream limit in memory.
TEST(CapturedOutputBudget, AStreamThatFillsItsPipeGoesToTheFileSooner) {
  struct Case {
    size_t Send;  // per read; a default pipe holds 64 KiB
    size_t Total;
    size_t MostHeld;
    bool Spills;
  };
  // Memory comes in blocks of up to 64 KiB, counted whole.
  for (const auto& c :
       {Case{64 * KiB, 2 * CaptureBudget::busyStreamLimit, CaptureBudget::busyStreamLimit, true},
        Case{32 * KiB, 2 * CaptureBudget::busyStreamLimit, 2 * CaptureBudget::busyStreamLimit + 64 * KiB, false}}) {
    SCOPED_TRACE(c.Send);
    auto budget = std::make_shared<CaptureBudget>(64 * CaptureBudget::streamLimit);
    Stream stream('s', budget);
    if (::fcntl(stream.Pipe.Read.get(), F_GETPIPE_SZ) != static_cast<int>(64 * KiB)) GTEST_SKIP() << "pipe size";
    while (stream.Sent.size() < c.Total) {
      stream.send(c.Send);
      ASSERT_LE(budget->used(), c.MostHeld) << "after " << stream.Sent.size() << " bytes";
    }
    stream.close();
    EXPECT_EQ(stream.Capture.spilled(), c.Spills);
    EXPECT_TRUE(written(stream.Capture) == stream.Sent);
  }
}

// A stream at its end is printed while the others still fill: it stays in
// memory, and the stream that needs room moves instead.
TEST(CapturedOutputBudget, NeverMovesAStreamThatHasEnded) {
  auto budget = std::make_shared<CaptureBudget>(16 * KiB);
  Stream ended('e', budget);
  Stream filling('f', budget);
  ended.send(12 * KiB);
  ended.close();
  filling.send(8 * KiB);

  EXPECT_FALSE(ended.Capture.spilled());
  EXPECT_TRUE(filling.Capture.spilled());
  EXPECT_LE(budget->used(), budget->limit());
  EXPECT_TRUE(written(ended.Capture) == ended.Sent);
  filling.close();
  EXPECT_TRUE(written(filling.Capture) == filling.Sent);
}

// Streams leave the budget in any order (as the printer frees each output):
// each that leaves is never looked at again, and those that stay are still
// the ones moved when room is needed. Leaving b then d moves d into b's
// place in the budget's list first, then takes it out of there.
TEST(CapturedOutputBudget, StreamsLeaveInAnyOrderAndTheRestStillMove) {
  auto budget = std::make_shared<CaptureBudget>(16 * KiB);
  std::map<char, std::unique_ptr<Stream>> streams;
  for (auto [name, bytes] : {std::pair{'a', 2 * KiB}, {'b', 3 * KiB}, {'c', 8 * KiB}, {'d', 2 * KiB}}) {
    streams[name] = std::make_unique<Stream>(name, budget);
    streams[name]->send(bytes);
  }
  for (char leaving : {'b', 'd'}) {
    streams[leaving]->close();
    streams.erase(leaving);
  }
  Stream filling('f', budget);
  for (int i = 0; i < 2; ++i) filling.send(4 * KiB);

  EXPECT_TRUE(streams['c']->Capture.spilled()) << "the largest that stayed moves first";
  EXPECT_FALSE(streams['a']->Capture.spilled());
  EXPECT_FALSE(filling.Capture.spilled());
  EXPECT_LE(budget->used(), budget->limit());
  filling.close();
  EXPECT_TRUE(written(filling.Capture) == filling.Sent);
  for (auto& [name, stream] : streams) {
    stream->close();
    EXPECT_TRUE(written(stream->Capture) == stream->Sent) << name;
  }
  streams.clear();
}

// A stream cut short (its writer still holds the pipe when the run gives up
// on it) is ended by hand before it is printed; from then on it is left
// alone just like one that met its end.
TEST(CapturedOutputBudget, NeverMovesAStreamEndedBeforeItsEnd) {
  auto budget = std::make_shared<CaptureBudget>(16 * KiB);
  Stream cut('c', budget);
  Stream filling('f', budget);
  cut.send(12 * KiB);
  cut.Capture.end();
  filling.send(8 * KiB);

  EXPECT_FALSE(cut.Capture.spilled());
  EXPECT_TRUE(filling.Capture.spilled());
  EXPECT_LE(budget->used(), budget->limit());
  EXPECT_TRUE(written(cut.Capture) == cut.Sent);
}

// With no temporary file, the streams share the memory there is; whatever
// finds no room is dropped and counted, the stream goes on reading, and
// each keeps its own beginning, at least its first alwaysKept bytes even
// past the budget.
TEST(CapturedOutputBudget, DropsWhatFindsNoRoomWhenNoTemporaryFileCanBeMade) {
  const std::string missing = "/nonexistent/ze-capture-budget";
  auto budget = std::make_shared<CaptureBudget>(16 * KiB);
  const size_t bound = budget->limit() + 2 * CaptureBudget::alwaysKept;
  Stream a('a', budget);
  Stream b('b', budget);
  {
    testing::ScopedEnvVar tmpdir("TMPDIR", missing);
    for (int round = 0; round < 32; ++round) {
      a.send(3 * KiB);
      b.send(5 * KiB);
      ASSERT_LE(budget->used(), bound);
    }
  }
  a.close();
  b.close();

  size_t kept = 0;
  for (Stream* stream : {&a, &b}) {
    SCOPED_TRACE(stream->Name);
    const CapturedOutput& capture = stream->Capture;
    EXPECT_FALSE(capture.spilled());
    EXPECT_GT(capture.dropped(), 0u);
    EXPECT_GE(capture.size(), CaptureBudget::alwaysKept);
    EXPECT_EQ(capture.size() + capture.dropped(), stream->Sent.size());
    ASSERT_TRUE(capture.spillError().has_value());
    EXPECT_EQ(capture.spillError()->message(), "create a temporary file in " + missing + ": no such file or directory");
    EXPECT_TRUE(written(capture) == stream->Sent.substr(0, capture.size())) << "not the stream's beginning";
    kept += capture.size();
  }
  EXPECT_LE(kept, bound);
}

struct UnspillableCase {
  std::string Name;
  size_t Budget;
  size_t Sent;
  size_t Kept;
};
void PrintTo(const UnspillableCase& c, std::ostream* os) { *os << c.Name; }

class CapturedOutputUnspillable : public ::testing::TestWithParam<UnspillableCase> {};

// A stream that cannot spill is held to the budget alone, not to the limit
// of one stream in memory, and keeps its beginning however small the
// budget.
TEST_P(CapturedOutputUnspillable, KeepsWhatTheFreeBudgetHoldsAndAtLeastTheBeginning) {
  const UnspillableCase& c = GetParam();
  auto budget = std::make_shared<CaptureBudget>(c.Budget);
  Stream quiet('q', budget);
  Stream big('x', budget);
  {
    testing::ScopedEnvVar tmpdir("TMPDIR", "/nonexistent/ze-capture-budget");
    quiet.send(100);
    while (big.Sent.size() < c.Sent) big.send(std::min(64 * KiB, c.Sent - big.Sent.size()));
  }
  big.close();
  quiet.close();

  const CapturedOutput& capture = big.Capture;
  EXPECT_EQ(capture.size(), c.Kept);
  EXPECT_EQ(capture.dropped(), c.Sent - c.Kept);
  EXPECT_TRUE(written(capture) == big.Sent.substr(0, capture.size())) << "not the stream's beginning";
  EXPECT_TRUE(written(quiet.Capture) == quiet.Sent);
  EXPECT_LE(budget->used(), std::max(c.Budget, CaptureBudget::alwaysKept + 1 * KiB));
}

constexpr size_t MiB = 1024 * KiB;

INSTANTIATE_TEST_SUITE_P(Budgets, CapturedOutputUnspillable,
                         ::testing::Values(
                             // Past the limit of one stream, with the budget far from full.
                             UnspillableCase{"ThreeStreamLimitsInALargeBudget", 16 * MiB,
                                             3 * CaptureBudget::streamLimit, 3 * CaptureBudget::streamLimit},
                             // The budget fills: the stream keeps all of it but the quiet one's block.
                             UnspillableCase{"ABudgetSmallerThanTheOutput", 2 * MiB, 3 * MiB, 2 * MiB - KiB},
                             // A budget smaller than one read still keeps the beginning.
                             UnspillableCase{"ATinyBudget", KiB, MiB, CaptureBudget::alwaysKept}),
                         [](const auto& info) { return info.param.Name; });

// A copy into a pipe lends the file's pages to the pipe. A stream given up
// while its bytes still wait in the pipe must not change them, nor the bytes
// of a stream that shares the file.
TEST(CapturedOutputBudget, StreamGivenUpWhileItsBytesWaitInAPipeLeavesThemWhole) {
  auto budget = std::make_shared<CaptureBudget>(4 * KiB);
  auto first = std::make_unique<Stream>('a', budget);
  Stream second('b', budget);
  // Lengths off the page size, and both streams in the file.
  for (int i = 0; i < 5; ++i) {
    first->send(7 * KiB + 123);
    second.send(5 * KiB + 321);
  }
  first->close();
  second.close();
  ASSERT_TRUE(first->Capture.spilled());
  ASSERT_TRUE(second.Capture.spilled());

  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.Write.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
  ASSERT_TRUE(first->Capture.writeTo(pipe.Write.get()).has_value());
  const std::string firstSent = first->Sent;
  first.reset();
  ASSERT_TRUE(second.Capture.writeTo(pipe.Write.get()).has_value());
  pipe.Write.reset();
  EXPECT_TRUE(readAll(pipe.Read.get()) == firstSent + second.Sent) << "bytes in the pipe changed";
}

// Stops every file of this process at `bytes` for one scope: writes past it
// fail with EFBIG (SIGXFSZ is ignored meanwhile), as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    savedAction_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, saved_.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ADD_FAILURE() << "setrlimit";
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, savedAction_);
  }

 private:
  rlimit saved_{};
  sighandler_t savedAction_;
};

// When the file stops taking bytes, the stream keeps what reached it, then
// what memory has room for, in order, and drops the rest.
TEST(CapturedOutputBudget, KeepsWhatTheFileTookThenWhatMemoryHoldsWhenTheFileFills) {
  constexpr size_t limit = 64 * KiB;
  constexpr size_t fileTakes = 256 * KiB;
  auto budget = std::make_shared<CaptureBudget>(limit);
  Stream big('x', budget);
  {
    FileSizeLimit full(fileTakes);
    for (int i = 0; i < 32; ++i) big.send(32 * KiB);  // 1 MiB
  }
  big.close();

  const CapturedOutput& capture = big.Capture;
  EXPECT_TRUE(capture.spilled());
  EXPECT_EQ(capture.size(), fileTakes + limit);
  EXPECT_EQ(capture.dropped(), big.Sent.size() - capture.size());
  ASSERT_TRUE(capture.spillError().has_value());
  EXPECT_EQ(capture.spillError()->message().rfind("write to a temporary file in ", 0), 0u)
      << capture.spillError()->message();
  EXPECT_NE(capture.spillError()->message().find(": file too large"), std::string::npos)
      << capture.spillError()->message();
  EXPECT_LE(budget->used(), limit);
  EXPECT_TRUE(written(capture) == big.Sent.substr(0, capture.size())) << "not the stream's beginning";
}

}  // namespace
}  // namespace ze::io

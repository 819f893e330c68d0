// Captured output end to end: `localrun` holds the output of many children
// within one memory budget (ZE_LOCAL_CAPTURE_MEMORY), prints every byte of
// each whole and in order, and when the temporary folder is full or missing
// keeps draining, drops what it cannot keep and says so, with its memory
// still bounded. The tool's peak memory is read from /proc while a last
// service keeps it running.
#include "log_messages.h"
#include "tool_runner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace ze::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

constexpr size_t MiB = size_t{1} << 20;
// What the tool may take past its baseline beyond the budget: the read
// buffer, the allocator's own bookkeeping, the records of spilled regions.
constexpr size_t memorySlack = 2 * MiB;
const std::string holder = "ze-zz-hold";

// The stream capture_writer writes as `name`.
std::string writerOutput(const std::string& name, size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  for (size_t record = 0; text.size() < bytes; ++record)
    fmt::format_to(std::back_inserter(text), "{} {:09}\n", name, record);
  text.resize(bytes);
  return text;
}

// The peak resident size of a running process, in bytes (0 when unknown).
size_t peakMemory(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

struct Writer {
  std::string Name;
  size_t Bytes;
};

struct CaptureRun {
  ToolExit Exit;
  std::string Out;
  std::vector<std::string> Log;
  std::vector<std::string> EndOrder;  // the writers as their ends were logged
  std::vector<std::string> Failures;  // "Process finished with error" texts
  std::map<std::string, size_t> Dropped;
  size_t BaselineMemory = 0;  // the tool's peak once every child has started
  size_t PeakMemory = 0;      // and once every byte is printed
};

class LocalrunCapture : public ::testing::Test {
 protected:
  // Runs localrun over the writers and a holder that keeps it running until
  // the test has read its peak memory. The writers start writing together
  // once all have started.
  CaptureRun run(const std::vector<Writer>& writers, const std::string& captureMemory, const std::string& tmpdir) {
    makeFolder(ws / "bin");
    for (const auto& writer : writers) fs::create_symlink(ZE_E2E_CAPTURE_WRITER, (ws / ("bin/" + writer.Name)));
    writeScript(ws / ("bin/" + holder), "while [ ! -e ../release ]; do sleep 0.02; done");
    ToolOptions options;
    options.Args = {"localrun"};
    options.Path = (ws / "bin") + ":/usr/bin:/bin";
    options.Env = {{"ZE_LOCAL_CAPTURE_MEMORY", captureMemory}, {"TMPDIR", tmpdir}};
    if (writers.size() == 1) options.Env.emplace_back("ZE_E2E_WRITE_BYTES", std::to_string(writers[0].Bytes));

    RunningTool tool = startTool(ws, options);
    auto count = [&](std::string_view prefix) {
      auto texts = messages(tool.err());
      return static_cast<size_t>(
          std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); }));
    };
    CaptureRun result;
    EXPECT_TRUE(tool.waitUntil([&] { return count("Started process: ") == writers.size() + 1; })) << tool.err();
    result.BaselineMemory = peakMemory(tool.pid());
    writeFile(ws / "go", "");

    // Each end is logged, then its drops, then its output is printed.
    size_t expected = 0;
    bool ended = tool.waitUntil(
        [&] {
          if (count("Process finished") < writers.size()) return false;
          parse(tool.err(), result);
          if (!result.Failures.empty()) return true;  // its output may be cut short
          expected = 0;
          for (const auto& writer : writers) expected += writer.Bytes - result.Dropped[writer.Name];
          return tool.out().size() >= expected;
        },
        60s);
    EXPECT_TRUE(ended) << tool.err();
    result.PeakMemory = peakMemory(tool.pid());
    writeFile(ws / "release", "");
    result.Exit = tool.finish(30s);
    result.Out = tool.out();
    parse(tool.err(), result);
    return result;
  }

  static void parse(const std::string& err, CaptureRun& result) {
    static const std::regex finished(R"(Process finished successfully: (ze-w\d+))");
    static const std::regex dropped(R"(Dropped (\d+) bytes of (ze-w\d+)'s stdout: .*)");
    result.Log = messages(err);
    result.EndOrder.clear();
    result.Dropped.clear();
    result.Failures.clear();
    for (const auto& text : result.Log) {
      std::smatch match;
      if (std::regex_match(text, match, finished)) result.EndOrder.push_back(match[1]);
      if (text.starts_with("Process finished with error: ")) result.Failures.push_back(text);
      if (std::regex_match(text, match, dropped)) result.Dropped[match[2]] = std::stoull(match[1]);
    }
  }

  void expectBoundedMemory(const CaptureRun& run, size_t budget) const {
    if (underSanitizer()) return;  // the sanitizers' own memory dwarfs the budget
    ASSERT_GT(run.BaselineMemory, 0u);
    EXPECT_LE(run.PeakMemory, run.BaselineMemory + budget + memorySlack)
        << "baseline " << run.BaselineMemory / 1024 << " KiB, peak " << run.PeakMemory / 1024 << " KiB";
  }

  TempFolder ws = makeWorkspace();
};

TEST_F(LocalrunCapture, TwentyWritersOverABudgetOf1MiBArriveWholeAndInOrderWithinTheBudget) {
  std::vector<Writer> writers;
  for (int i = 0; i < 20; ++i) writers.push_back({fmt::format("ze-w{:02}", i), MiB});
  makeFolder(ws / "tmp");

  CaptureRun result = run(writers, "1MiB", ws / "tmp");

  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(result.Failures, ::testing::IsEmpty());
  ASSERT_EQ(result.EndOrder.size(), writers.size());
  EXPECT_TRUE(result.Dropped.empty());
  // Printed in the order the ends were logged, each block whole.
  std::string expected;
  for (const auto& name : result.EndOrder) expected += writerOutput(name, MiB);
  EXPECT_EQ(result.Out.size(), expected.size());
  EXPECT_TRUE(result.Out == expected) << "the blocks are mixed, reordered or cut";
  expectBoundedMemory(result, MiB);
}

// A value that is no size is reported, and the run goes on with the default.
TEST_F(LocalrunCapture, ReportsACaptureMemoryThatIsNoSizeAndRunsOn) {
  writeScript(ws / "bin/ze-echo", "echo hello");
  ToolOptions options;
  options.Args = {"localrun"};
  options.Path = (ws / "bin") + ":/usr/bin:/bin";
  options.Env = {{"ZE_LOCAL_CAPTURE_MEMORY", "lots"}};

  ToolResult result = runTool(ws, options);

  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(messages(result.Err),
              ElementsAreArray({"<no prefix>Ignoring capture_memory \"lots\": not a size (such as 64MiB)",
                                "Started process: ze-echo", "Process finished successfully: ze-echo",
                                "All processes stopped."}));
  EXPECT_EQ(result.Out, "hello\n");
}

enum class Tmpdir { full, missing };

struct SpillFailureCase {
  std::string Name;
  Tmpdir Folder;
  size_t Budget;
  size_t Written;
  std::string Cause;  // the end of the "Dropped" line
};
void PrintTo(const SpillFailureCase& c, std::ostream* os) { *os << c.Name; }

class LocalrunSpillFailure : public LocalrunCapture, public ::testing::WithParamInterface<SpillFailureCase> {
 protected:
  void TearDown() override {
    if (mounted_) ::umount2(mounted_->c_str(), MNT_DETACH);
  }

  // A 16 MiB tmpfs at `path`, in a mount namespace of this test process
  // alone (the tool it starts inherits it), so nothing outlives the test.
  bool mountSmallFolder(const std::string& path, std::string& why) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = fmt::format("no mount namespace could be made here ({}), and the 16 MiB tmpfs needs one",
                        std::strerror(errno));
      return false;
    }
    makeFolder(ws / "small");
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=16m") != 0) {
      why = fmt::format("cannot mount a tmpfs: {}", std::strerror(errno));
      return false;
    }
    mounted_ = path;
    return true;
  }

  std::optional<std::string> mounted_;
};

TEST_P(LocalrunSpillFailure, KeepsDrainingDropsTheRestAndSaysHowMuch) {
  const SpillFailureCase& c = GetParam();
  std::string tmpdir = (ws / (c.Folder == Tmpdir::full ? "small" : "no-such-folder"));
  if (c.Folder == Tmpdir::full) {
    std::string why;
    if (!mountSmallFolder(tmpdir, why)) GTEST_SKIP() << why;
  }

  CaptureRun result = run({{"ze-w00", c.Written}}, fmt::format("{}", c.Budget), tmpdir);

  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  expectBoundedMemory(result, c.Budget);
  // The writer was never cut off: it wrote everything and ended by itself.
  EXPECT_THAT(result.Failures, ::testing::IsEmpty());
  EXPECT_THAT(result.EndOrder, ElementsAreArray({"ze-w00"})) << ::testing::PrintToString(result.Log);
  ASSERT_TRUE(result.Dropped.contains("ze-w00")) << ::testing::PrintToString(result.Log);
  size_t dropped = result.Dropped["ze-w00"];
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(result.Out.size() + dropped, c.Written);
  const std::string drop = fmt::format("Dropped {} bytes of ze-w00's stdout: capture memory full and cannot {}",
                                       dropped, fmt::format(fmt::runtime(c.Cause), tmpdir));
  EXPECT_EQ(std::count(result.Log.begin(), result.Log.end(), drop), 1) << ::testing::PrintToString(result.Log);
  EXPECT_TRUE(result.Out == writerOutput("ze-w00", c.Written).substr(0, result.Out.size()))
      << "what was printed is not the stream's beginning";
}

INSTANTIATE_TEST_SUITE_P(Folders, LocalrunSpillFailure,
                         ::testing::Values(SpillFailureCase{"Full16MiBTmpdir", Tmpdir::full, 4 * MiB, 48 * MiB,
                                                            "write to a temporary file in {}: no space left on device"},
                                           SpillFailureCase{
                                               "MissingTmpdir", Tmpdir::missing, 2 * MiB, 32 * MiB,
                                               "create a temporary file in {}: no such file or directory"}),
                         [](const auto& info) { return info.param.Name; });

// With no temporary folder, memory is all there is: one stream may fill
// the free budget, whatever one stream alone keeps when it can spill, and
// keeps its first 64 KiB however small the budget. A drop says why.
struct NoSpillCase {
  std::string Name;
  std::string Budget;
  size_t Written;
  size_t Kept;
};
void PrintTo(const NoSpillCase& c, std::ostream* os) { *os << c.Name; }

class LocalrunWithoutSpillFile : public LocalrunCapture, public ::testing::WithParamInterface<NoSpillCase> {};

TEST_P(LocalrunWithoutSpillFile, KeepsWhatTheBudgetHoldsAndTheBeginningOfEachOutput) {
  const NoSpillCase& c = GetParam();
  const std::string tmpdir = ws / "no-such-folder";

  CaptureRun result = run({{"ze-w00", c.Written}}, c.Budget, tmpdir);

  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(result.Failures, ::testing::IsEmpty());
  expectBoundedMemory(result, c.Kept);
  EXPECT_EQ(result.Out.size(), c.Kept);
  EXPECT_TRUE(result.Out == writerOutput("ze-w00", c.Written).substr(0, c.Kept))
      << "what was printed is not the stream's beginning";
  std::vector<std::string> drops;
  std::copy_if(result.Log.begin(), result.Log.end(), std::back_inserter(drops),
               [](const std::string& text) { return text.starts_with("Dropped "); });
  if (c.Kept == c.Written) {
    EXPECT_THAT(drops, ::testing::IsEmpty());
  } else {
    EXPECT_THAT(drops, ElementsAreArray({fmt::format("Dropped {} bytes of ze-w00's stdout: capture memory full and "
                                                     "cannot create a temporary file in {}: no such file or directory",
                                                     c.Written - c.Kept, tmpdir)}));
  }
}

INSTANTIATE_TEST_SUITE_P(Budgets, LocalrunWithoutSpillFile,
                         ::testing::Values(NoSpillCase{"TheDefaultBudgetHoldsItAll", "64MiB", 26 * MiB, 26 * MiB},
                                           NoSpillCase{"ABudgetOf1KKeepsThe64KiBBeginning", "1k", 20'000'000,
                                                       64 * 1024}),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace ze::e2e

// `localrun --logs` and `ze-local logs` end to end: real services write
// through the tool into logs/, every byte is checked there, the files rotate
// while `logs -f` follows them, and the reader merges, filters and escapes
// what hand-made log files hold.
#include "log_messages.h"
#include "tool_runner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string_view>

namespace ze::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::modeOf;

constexpr size_t MiB = size_t{1} << 20;
// The 80 bytes include the newline, so a record of such a line takes 29 + 80 = 109 bytes in a log
// file.
constexpr size_t lineLength = 80;
constexpr size_t headerLength = 29;  // "2026-12-21T22:00:17.123Z out "

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What line_writer writes for `lines` lines, from the program itself.
const std::string& writerOutput(size_t lines) {
  // One result is kept per line count. Map entries do not move when others are added, so the
  // reference given out stays valid. An empty result counts as not made, and the next call runs
  // the program again.
  static std::map<size_t, std::string> made;
  std::string& text = made[lines];
  if (!text.empty()) return text;
  std::string command = fmt::format("ZE_E2E_LINE_BYTES={} '{}'", lines * 80, ZE_E2E_LINE_WRITER);
  FILE* pipe = ::popen(command.c_str(), "r");
  char chunk[1 << 16];
  // If popen failed, the null pipe ends the loop before the first read and the text stays empty.
  for (size_t n; pipe && (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  if (pipe) ::pclose(pipe);
  return text;
}

// A stamp `ago` before now, as the log files hold them.
std::string stampAgo(std::chrono::milliseconds ago) {
  // The count of milliseconds is split into whole seconds for strftime and a rest padded to three
  // digits: 1500007 ms gives second 1500 and ".007". The padding keeps the stamp at 24 characters,
  // which the fixed offsets in readRecords depend on.
  auto when = std::chrono::system_clock::now() - ago;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t seconds = ms / 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", text, ms % 1000);
}

// What a log file holds, stream by stream: the text of each record, with
// the newline put back, and the records that are not in the format.
struct Streams {
  std::string Out;
  std::string Err;
  size_t Records = 0;
  std::vector<std::string> Malformed;
};

// Adds to what `streams` already holds and clears nothing, so reading a rotated file and then the
// current one joins their text in order. A file that cannot be opened adds no records.
void readRecords(const std::string& path, Streams& streams) {
  static const std::regex header(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (out|err) )");
  std::ifstream file(path, std::ios::binary);
  for (std::string line; std::getline(file, line);) {
    ++streams.Records;
    // The length is checked first, because the iterator to the header's end would otherwise lie
    // beyond a short line. The regex sees just these 29 bytes, however long the line is.
    if (line.size() < headerLength || !std::regex_search(line.begin(), line.begin() + headerLength, header)) {
      streams.Malformed.push_back(line.substr(0, 80));
      continue;
    }
    // Offset 24 is the space after the stamp's Z, so the five characters from there are " out " or
    // " err ". The header check above has already ruled out anything else.
    std::string& into = line.compare(24, 5, " out ") == 0 ? streams.Out : streams.Err;
    into.append(line, headerLength).push_back('\n');
  }
}

// Where `got` first leaves what line_writer writes for `lines` lines; empty
// when it is all there.
std::string differenceFromWriter(const std::string& got, size_t lines) {
  const std::string& expected = writerOutput(lines);
  size_t at = 0;
  while (at < std::min(got.size(), expected.size()) && got[at] == expected[at]) ++at;
  // Both ends must be reached: text that is a mere beginning of the expected output, or goes on
  // after it, counts as a difference too.
  if (at == got.size() && at == expected.size()) return {};
  return fmt::format("differs at byte {} (line {}) of {}, {} expected: {:?}", at, at / lineLength, got.size(),
                     expected.size(), got.substr(at - at % lineLength, 100));
}

class LogFilesTest : public ::testing::Test {
 protected:
  // Programs are named with the "ze-" prefix and their logs without it: bin/ze-w00 writes
  // logs/w00.log.
  void service(const std::string& name, const std::string& body) const { writeScript(ws / ("bin/" + name), body); }
  // A service that writes `lines` lines of line_writer on standard output
  // and as many on standard error at the same time.
  void writer(const std::string& name, size_t lines, bool bothStreams) const {
    std::string run = fmt::format("'{}'", ZE_E2E_LINE_WRITER);
    std::string body = fmt::format("export ZE_E2E_LINE_BYTES={}\n", lines * lineLength);
    // With both streams, one writer runs in the background on standard error while the other runs
    // in front, and `wait` keeps the script alive until both are done. With one stream, exec puts
    // the writer in the shell's place.
    service(name, body + (bothStreams ? fmt::format("{} >&2 &\n{}\nwait", run, run) : "exec " + run));
  }
  ToolOptions logs(std::vector<std::string> args) const {
    ToolOptions options;
    options.Args = {"logs"};
    options.Args.insert(options.Args.end(), args.begin(), args.end());
    options.Path = "/usr/bin:/bin";
    return options;
  }

  TempFolder ws = makeWorkspace();
};

TEST_F(LogFilesTest, KeepsEveryByteOfTenServicesBurstingAtOnceAndTheCapturedOutputAsItWas) {
  // 10 services, 5 MB on each stream: 100 MB at once.
  constexpr size_t lines = 62'500;
  // The same 5,000,000 bytes go to all 20 streams, so a single expected text serves for checking
  // each of them.
  for (int i = 0; i < 10; ++i) writer(fmt::format("ze-w{:02}", i), lines, true);
  ToolOptions options = localrunWith(ws, {"--logs"});
  options.StdoutFile = ws / "stdout.txt";
  ToolResult result = runTool(ws, options, 120s);
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe() << result.Err;
  EXPECT_THAT(result.Err, Not(HasSubstr("Dropped"))) << result.Err;

  EXPECT_EQ(modeOf(ws / "logs") & 0777, 0700u);
  for (int i = 0; i < 10; ++i) {
    std::string path = ws / fmt::format("logs/w{:02}.log", i);
    EXPECT_EQ(modeOf(path) & 0777, 0600u) << path;
    // The two streams share one file and their records may alternate in any order, so they are
    // taken apart first and compared one by one.
    Streams streams;
    readRecords(path, streams);
    EXPECT_THAT(streams.Malformed, ::testing::IsEmpty()) << path;
    EXPECT_EQ(differenceFromWriter(streams.Out, lines), "") << path << " out";
    EXPECT_EQ(differenceFromWriter(streams.Err, lines), "") << path << " err";
  }
  // The default capture printed each service's two streams at its end, unchanged.
  const std::string& stream = writerOutput(lines);
  std::string printed = readFile(ws / "stdout.txt").value_or("");
  // The size has to be right before the blocks are compared, since compare throws for a start
  // beyond the end. Identical blocks make the order in which the services finish irrelevant, while
  // a block with foreign bytes inside it still shows.
  ASSERT_EQ(printed.size(), 20 * stream.size());
  for (size_t block = 0; block < 20; ++block)
    ASSERT_EQ(printed.compare(block * stream.size(), stream.size(), stream), 0) << "block " << block;
}

// The process's first descriptor that is an inotify instance: `logs -f` makes
// one once it has shown what the files held.
bool watchesWithInotify(pid_t pid) {
  std::string folder = fmt::format("/proc/{}/fd", pid);
  // The error codes keep a process that has just ended, or a descriptor closed between listing and
  // reading, from throwing. Both count as not watching yet, and the caller asks again.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path(), linkError).string() == "anon_inode:inotify") return true;
  }
  return false;
}

TEST_F(LogFilesTest, RotatesAt64MiBKeepingOneOldFileWhileLogsFollowsAcrossTheRotation) {
  // A log that is nearly full, and an older one that the rotation replaces.
  makeFolder(ws / "logs");
  std::string filler;
  // A record is 29 + 90 + 1 = 120 bytes. The loop adds whole ones up to 63.5 MiB, which leaves
  // about half a MiB below the 64 MiB limit, so the service's output is sure to cross it.
  std::string record = stampAgo(std::chrono::hours(1)) + " out " + std::string(90, 'f') + "\n";
  while (filler.size() + record.size() <= 63 * MiB + 512 * 1024) filler += record;
  writeFile(ws / "logs/big.log", filler);
  writeFile(ws / "logs/big.log.1", stampAgo(std::chrono::hours(2)) + " out older\n");
  constexpr size_t lines = 100'000;  // 8 MB: the rotation comes after about 1 MB of it
  writer("ze-big", lines, false);

  // With -n 0 the follower shows nothing of the filler, so its output can be compared with the new
  // lines alone.
  ToolOptions followOptions = logs({"big", "-f", "-n", "0"});
  followOptions.StdoutFile = ws / "followed.txt";
  RunningTool follower = startTool(ws, followOptions);
  // The service may start only once the follower watches. Lines written earlier could count as
  // what the files already held, and -n 0 would leave them out.
  ASSERT_TRUE(follower.waitUntil([&] { return watchesWithInotify(follower.pid()); })) << follower.err();

  ToolResult result = runTool(ws, localrunWith(ws, {"--logs"}), 60s);
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe() << result.Err;

  // A followed line is the 9 bytes of "ze-big | " and 80 of text, 8,900,000 bytes in all. The
  // follower does not end by itself, so the size tells when to look; the comparison below then
  // catches repeated, lost or swapped lines.
  size_t expected = lines * (lineLength + std::string("ze-big | ").size());
  ASSERT_TRUE(follower.waitUntil([&] { return fs::file_size(ws / "followed.txt") >= expected; }, 30s))
      << fs::file_size(ws / "followed.txt") << " of " << expected << " bytes followed; " << follower.err();
  std::string followed = readFile(ws / "followed.txt").value_or("");
  std::string shown;
  const std::string& written = writerOutput(lines);
  for (size_t at = 0; at < written.size(); at += lineLength) shown.append("ze-big | ").append(written, at, lineLength);
  // Compared as a bool, so that a failure does not print two texts of nearly 9 MB.
  EXPECT_TRUE(followed == shown) << "the follower's output differs from every line once, in order ("
                                 << followed.size() << " bytes, " << shown.size() << " expected)";

  // The full file became big.log.1, the older one is gone, and the new
  // lines are split between the two without a gap.
  EXPECT_FALSE(entryExists(ws / "logs/big.log.2"));
  EXPECT_LE(fs::file_size(ws / "logs/big.log.1"), 64 * MiB);
  std::string rotated = readFile(ws / "logs/big.log.1").value_or("");
  // Checked with the headers still on: the old records must have moved over byte for byte. It also
  // shows that the file dated two hours back is no longer big.log.1.
  ASSERT_TRUE(rotated.starts_with(filler)) << "big.log.1 is not the file that was full";
  Streams streams;
  // The rotated file is read first because its records are the older ones. The other way round,
  // the joined text would be out of order.
  readRecords(ws / "logs/big.log.1", streams);
  readRecords(ws / "logs/big.log", streams);
  EXPECT_THAT(streams.Malformed, ::testing::IsEmpty());
  std::string fillerText;
  // Rebuilds the filler as readRecords gives it, without headers: one line of 91 bytes for each
  // record of 120.
  for (size_t at = 0; at < filler.size(); at += record.size()) fillerText += std::string(90, 'f') + "\n";
  ASSERT_TRUE(streams.Out.starts_with(fillerText));
  EXPECT_EQ(differenceFromWriter(streams.Out.substr(fillerText.size()), lines), "");
}

TEST_F(LogFilesTest, WritesAHostileLineAsItCameAndSplitsAVeryLongOneAsFollowDoes) {
  writeFile(ws / "long.txt", std::string(MiB, 'x') + "\n");
  // The shell's printf turns the octal escapes into real ESC and BEL bytes. The block size of 2
  // MiB is larger than the file, so dd can pass the long line on in one piece. Its relative path
  // needs a service to run in a folder directly below the workspace.
  service("ze-evil", "printf 'title \\033]0;owned\\007 bell\\r\\n'\nexec dd if=../long.txt bs=2M status=none");
  ToolResult result = runTool(ws, localrunWith(ws, {"--logs"}));
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe() << result.Err;
  Streams streams;
  readRecords(ws / "logs/evil.log", streams);
  EXPECT_THAT(streams.Malformed, ::testing::IsEmpty());
  // The long line is cut every 65,536 bytes and each piece becomes a record with its own header. 1
  // MiB gives 16 pieces, and with the title line that makes the 17 records expected below.
  std::string piece = std::string(64 << 10, 'x') + "\n";
  // The carriage return belongs to the text and stays; the newline alone ends a record.
  std::string expected = "title \x1b]0;owned\x07 bell\r\n";
  for (int i = 0; i < 16; ++i) expected += piece;
  EXPECT_TRUE(streams.Out == expected) << streams.Out.substr(0, 60);
  EXPECT_EQ(streams.Records, 17u);

  // Into a pipe, `logs` passes the lines on as they are.
  ToolResult shown = runTool(ws, logs({"evil"}));
  ASSERT_TRUE(shown.Exit.exitedWith(0)) << shown.Err;
  EXPECT_THAT(shown.Out, ::testing::StartsWith("ze-evil | title \x1b]0;owned\x07 bell\r\nze-evil | xxx"));
  // The 17 prefixes of 10 bytes are all that is added, so no control character was replaced by a
  // longer escape.
  EXPECT_EQ(shown.Out.size(), expected.size() + 17 * std::string("ze-evil | ").size());
}

// Runs `ze-local ARGS` in `cwd` with its standard output on a terminal (a
// raw pseudo-terminal, so that nothing is added to what it writes) and
// gives what it wrote.
std::string onATerminal(const std::string& cwd, const std::vector<std::string>& args) {
  int master = -1;
  termios raw{};
  // Raw mode turns output processing off. Otherwise the terminal would write each newline as
  // "\r\n" and the expected text would not match.
  cfmakeraw(&raw);
  pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid == 0) {
    // The child leaves with _exit, so a failed chdir or exec does not run the parent's exit
    // handlers or flush its copied buffers a second time.
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>(ZE_LOCAL_BINARY)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(ZE_LOCAL_BINARY, argv.data());
    _exit(127);
  }
  std::string out;
  char chunk[4096];
  // The pseudo-terminal reports EIO once the tool has ended and closed it.
  for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) out.append(chunk, static_cast<size_t>(n));
  ::close(master);
  // The wait is there to reap the child. Its status is not passed on, so a tool that failed shows
  // up as missing or different output.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(LogFilesTest, EscapesControlCharactersOnATerminal) {
  makeFolder(ws / "logs");
  makeFolder(ws / "bin");
  // The file holds the real ESC, BEL and tab bytes. On the terminal they must appear spelled out
  // as \x1b, \a and \t, while the newline that ends the line stays a newline.
  writeFile(ws / "logs/evil.log", stampAgo(std::chrono::seconds(1)) + " err \x1b]52;c;b3duZWQ=\x07 tab\there\n");
  EXPECT_EQ(onATerminal(ws.path(), {"logs", "evil"}), "ze-evil | \\x1b]52;c;b3duZWQ=\\a tab\\there\n");
}

// Hand-made log files, for the reader alone: a, b and c write in turns.
class LogsCommandTest : public LogFilesTest {
 protected:
  void SetUp() override {
    makeFolder(ws / "bin");
    makeFolder(ws / "logs");
    makeFolder(ws / "bin/deeper");
    // Ages in minutes fix the order across files: a1 50, b1 45, a2 40, b2 30, a3 20, c1 10, a4 5,
    // b3 1. The gaps are minutes wide, so the moments that pass between these calls do not matter
    // to the order or the --since cases.
    auto at = [](int minutes) { return stampAgo(std::chrono::minutes(minutes)); };
    writeFile(ws / "logs/a.log.1", fmt::format("{} out a1 start\n{} out a2 listening\n", at(50), at(40)));
    writeFile(ws / "logs/a.log", fmt::format("{} err a3 timeout talking to b\n{} out a4 ok\n", at(20), at(5)));
    writeFile(ws / "logs/b.log", fmt::format("{} out b1 start\n{} err b2 connection refused\n{} out b3 ok\n", at(45),
                                             at(30), at(1)));
    writeFile(ws / "logs/longer-name.log", fmt::format("{} out c1 alone\n", at(10)));
  }
};

struct LogsCase {
  std::string Name;
  std::vector<std::string> Args;
  std::string Out;
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// LogsCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const LogsCase& c, std::ostream* os) { *os << c.Name; }

class LogsCommandCases : public LogsCommandTest, public ::testing::WithParamInterface<LogsCase> {};

TEST_P(LogsCommandCases, ShowsTheLinesAskedFor) {
  // From a folder below the workspace, as from the workspace itself.
  ToolOptions options = logs(GetParam().Args);
  // The tool has to find the workspace by going up from here.
  options.CWD = "bin/deeper";
  ToolResult result = runTool(ws, options);
  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe() << result.Err;
  EXPECT_EQ(result.Out, GetParam().Out);
  EXPECT_EQ(result.Err, "");
}

// The expected texts follow from the ages in SetUp. `-n 3` counts over the merged lines, not per
// service: a3, a4 and b3. `--since 25m` keeps ages 20, 5 and 1 and drops b2 at 30. For padding,
// "ze-longer-name" has 14 characters, so "ze-b" gets 10 spaces more. Grepping for "err" finds
// nothing although a3 came from that stream. A Name becomes part of the test's name, so it must be
// unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogsCommandCases,
    ::testing::Values(
        LogsCase{"OneServiceOldFileFirst",
                 {"a"},
                 "ze-a | a1 start\nze-a | a2 listening\nze-a | a3 timeout talking to b\nze-a | a4 ok\n"},
        LogsCase{"MergedByTimeWithPaddedNames",
                 {"ze-a", "b"},
                 "ze-a | a1 start\nze-b | b1 start\nze-a | a2 listening\nze-b | b2 connection refused\n"
                 "ze-a | a3 timeout talking to b\nze-a | a4 ok\nze-b | b3 ok\n"},
        LogsCase{"PaddedToTheLongestName",
                 {"b", "longer-name"},
                 "ze-b           | b1 start\nze-b           | b2 connection refused\nze-longer-name | c1 alone\n"
                 "ze-b           | b3 ok\n"},
        LogsCase{"LastLinesOfAllTogether", {"a", "b", "-n", "3"}, "ze-a | a3 timeout talking to b\nze-a | a4 ok\nze-b | b3 ok\n"},
        LogsCase{"NoLines", {"a", "-n", "0"}, ""},
        LogsCase{"GrepAnAlternation",
                 {"a", "b", "--grep", "timeout|refused"},
                 "ze-b | b2 connection refused\nze-a | a3 timeout talking to b\n"},
        // The text alone is matched: ^ is the start of the line's text, not of the record.
        LogsCase{"GrepAnchoredAtTheText", {"a", "b", "--grep", "^b[0-9] (start|ok)$"}, "ze-b | b1 start\nze-b | b3 ok\n"},
        LogsCase{"GrepWithoutALiteral", {"a", "--grep", "^[a-z][0-9]+ [lt]"}, "ze-a | a2 listening\nze-a | a3 timeout talking to b\n"},
        LogsCase{"GrepTheStreamIsNoText", {"a", "--grep", "err"}, ""},
        LogsCase{"Since", {"a", "b", "--since", "25m"}, "ze-a | a3 timeout talking to b\nze-a | a4 ok\nze-b | b3 ok\n"},
        LogsCase{"SinceGrepAndLines", {"a", "b", "--since", "35m", "--grep", "o", "-n", "2"}, "ze-a | a4 ok\nze-b | b3 ok\n"}),
    [](const auto& info) { return info.param.Name; });

TEST_F(LogsCommandTest, RefusesAnUnknownNameListingTheKnownOnes) {
  writeScript(ws / "bin/ze-quiet", "exit 0");  // a program of bin/ counts, with or without a log
  // One unknown name refuses the whole call: although "a" is known, none of its lines may appear.
  ToolResult result = runTool(ws, logs({"a", "mial"}));
  EXPECT_TRUE(result.Exit.exitedWith(1)) << result.Exit.describe();
  EXPECT_EQ(result.Out, "");
  // The list joins the names of log files with the programs of bin/, sorted. The folder bin/deeper
  // is not among them, and a.log and a.log.1 give one entry.
  EXPECT_EQ(result.Err, "Error: unknown service \"mial\"; known: ze-a, ze-b, ze-longer-name, ze-quiet\n");
  ToolResult quiet = runTool(ws, logs({"quiet"}));
  EXPECT_TRUE(quiet.Exit.exitedWith(0)) << quiet.Err;
  EXPECT_EQ(quiet.Out, "");
}

TEST_F(LogsCommandTest, RefusesABadPatternAndAWorkspaceWithoutLogs) {
  ToolResult bad = runTool(ws, logs({"a", "--grep", "(unclosed"}));
  EXPECT_TRUE(bad.Exit.exitedWith(1));
  EXPECT_THAT(bad.Err, ::testing::StartsWith("Error: invalid --grep pattern: "));
  // A second workspace is needed because SetUp has already filled logs/ in the first.
  TempFolder empty = makeWorkspace();
  ToolResult none = runTool(empty, logs({"a"}));
  EXPECT_TRUE(none.Exit.exitedWith(1));
  EXPECT_THAT(none.Err, HasSubstr("no log files in "));
}

TEST_F(LogsCommandTest, FollowShowsTheLastLinesThenWhatIsAppended) {
  ToolOptions options = logs({"a", "b", "-f", "-n", "2"});
  RunningTool follower = startTool(ws, options);
  // The append must wait for these two lines. If it came earlier, b4 could be among the last two
  // itself and push a4 out.
  ASSERT_TRUE(follower.waitUntil([&] { return follower.out() == "ze-a | a4 ok\nze-b | b3 ok\n"; })) << follower.out();
  // The temporary stream is closed at the end of the statement, so the whole record is in the file
  // before the wait begins.
  std::ofstream(ws / "logs/b.log", std::ios::app) << stampAgo(std::chrono::milliseconds(0)) << " out b4 new\n";
  ASSERT_TRUE(follower.waitUntil([&] { return has(follower.out(), "ze-b | b4 new\n"); })) << follower.out();
  // The wait above looks for the new line anywhere; this also rules out that the earlier lines
  // were shown again.
  EXPECT_EQ(follower.out(), "ze-a | a4 ok\nze-b | b3 ok\nze-b | b4 new\n");
}

// The two links are treated differently: a linked logs folder stops the run before a service
// starts, while a linked log file costs just that file's records and the run succeeds.
TEST_F(LogFilesTest, NeverWritesThroughALink) {
  service("ze-a", "echo secret");
  fs::create_directory(ws / "elsewhere");
  fs::create_directory_symlink(ws / "elsewhere", ws / "logs");
  ToolResult refused = runTool(ws, localrunWith(ws, {"--logs"}));
  EXPECT_TRUE(refused.Exit.exitedWith(1)) << refused.Exit.describe();
  EXPECT_THAT(messages(refused.Err), Contains("Cannot write the log files: logs is a symbolic link, which they are not written through"));
  EXPECT_THAT(refused.Err, Not(HasSubstr("Started process")));

  // Removes the link itself and not the folder it points to, which the second half still uses.
  fs::remove(ws / "logs");
  fs::create_directory(ws / "logs");
  writeFile(ws / "elsewhere/target", "");
  fs::create_symlink(ws / "elsewhere/target", ws / "logs/a.log");
  ToolResult run = runTool(ws, localrunWith(ws, {"--logs"}));
  EXPECT_TRUE(run.Exit.exitedWith(0)) << run.Exit.describe();
  // The target existed and was empty before the run, so any byte in it would have come through the
  // link.
  EXPECT_EQ(readFile(ws / "elsewhere/target"), "");
  EXPECT_THAT(messages(run.Err),
              Contains(::testing::MatchesRegex("Dropped [0-9]+ bytes of logs/a.log: open logs/a.log: .*")));
  EXPECT_EQ(run.Out, "secret\n");  // the captured output, as ever
}

TEST_F(LogFilesTest, CountsAndLogsWhatAFullDiskCannotTakeKeepingWholeRecords) {
  // Making the mounts private, recursively, keeps the tmpfs from spreading to the rest of the
  // system. Without the rights for this the test is skipped and does not fail.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of its own here: a small tmpfs needs root";
  makeFolder(ws / "logs");
  if (::mount("tmpfs", (ws / "logs").c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  constexpr size_t lines = 40'000;  // 3.2 MB of output, 4.4 MB of records
  // At 109 bytes a record, 1 MiB has room for at most 9,619 of the 40,000, so the disk is sure to
  // fill up in the middle of the run.
  writer("ze-w", lines, false);
  ToolOptions options = localrunWith(ws, {"--logs"});
  options.StdoutFile = ws / "stdout.txt";
  ToolResult result = runTool(ws, options, 60s);
  // Read before the unmount, which takes the file away with the tmpfs. The assertions come after
  // it, so a failing one cannot leave the mount behind.
  std::string kept = readFile(ws / "logs/w.log").value_or("");
  ::umount2((ws / "logs").c_str(), MNT_DETACH);
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe() << result.Err;

  static const std::regex dropped(R"(Dropped ([0-9]+) bytes of logs/w.log: write logs/w.log: no space left on device)");
  size_t lost = 0;
  size_t reports = 0;
  for (const std::string& text : messages(result.Err)) {
    std::smatch match;
    // Each report overwrites the count, so `lost` ends as the last one, which is the total. Adding
    // them up would count the first loss twice.
    if (std::regex_match(text, match, dropped)) lost = std::stoull(match[1]), ++reports;
  }
  // Logged when it began and, in all, at the end.
  EXPECT_EQ(reports, 2u) << result.Err;
  // Kept and dropped bytes must add up to 40,000 * 109 = 4,360,000, headers included, so no record
  // vanishes without being counted.
  EXPECT_EQ(kept.size() + lost, lines * (headerLength + lineLength)) << result.Err;
  EXPECT_TRUE(kept.empty() || kept.back() == '\n');
  EXPECT_EQ(kept.size() % (headerLength + lineLength), 0u) << "a record cut short";
  // A full log disk must not touch the captured output, which goes to a file outside the tmpfs.
  EXPECT_EQ(fs::file_size(ws / "stdout.txt"), lines * lineLength) << "the captured output lost bytes";
}

TEST_F(LogFilesTest, WorksBesideFollowAndIsTurnedOnByTheSetting) {
  service("ze-a", "echo one\necho two >&2");
  ToolResult followed = runTool(ws, localrunWith(ws, {"--logs", "--follow"}));
  ASSERT_TRUE(followed.Exit.exitedWith(0)) << followed.Err;
  EXPECT_THAT(followed.Out, HasSubstr("ze-a | one\n"));
  // Following shows both streams on the tool's standard output; the log file below still tells
  // them apart.
  EXPECT_THAT(followed.Out, HasSubstr("ze-a | two\n"));
  Streams streams;
  readRecords(ws / "logs/a.log", streams);
  EXPECT_EQ(streams.Out, "one\n");
  EXPECT_EQ(streams.Err, "two\n");

  // The folder has to go first, or the file left by the run before would satisfy the check for
  // a.log.
  fs::remove_all(ws / "logs");
  ToolOptions setting = localrunWith(ws);
  setting.Env = {{"ZE_LOCAL_LOGS", "true"}};
  ToolResult on = runTool(ws, setting);
  ASSERT_TRUE(on.Exit.exitedWith(0)) << on.Err;
  EXPECT_EQ(on.Out, "one\ntwo\n");
  EXPECT_TRUE(entryExists(ws / "logs/a.log"));

  fs::remove_all(ws / "logs");
  // An unreadable value is reported and leaves logging off, so the folder must not even be
  // created.
  setting.Env = {{"ZE_LOCAL_LOGS", "maybe"}};
  ToolResult bad = runTool(ws, setting);
  EXPECT_THAT(bad.Err, HasSubstr("Ignoring logs \"maybe\": not true or false\n"));
  EXPECT_FALSE(entryExists(ws / "logs"));
}

}  // namespace
}  // namespace ze::e2e

// `ze-local localrun` end to end: the built binary supervises small real
// services (shell scripts, and a compiled probe where a script cannot tell)
// in a scratch workspace, and the tests read what it logged and printed.
#include "tool_runner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>

namespace ze::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const std::string allStopped = "All processes stopped.";
const std::string received = "Received termination signal. Stopping all processes...";

// "2026/01/31 23:59:59 " and the message after it.
const std::regex logLine(R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)$)");

struct LogEntry {
  std::string Stamp;  // empty when the line had no date-and-time prefix
  std::string Text;   // the message, or the whole line when it had no prefix
};

// Splits a stream into lines; a last line without its newline is marked so
// that no comparison can take it for a whole line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back("<no newline>" + text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<LogEntry> logEntries(const std::string& text) {
  std::vector<LogEntry> entries;
  for (const auto& line : splitLines(text)) {
    std::smatch match;
    if (std::regex_match(line, match, logLine))
      entries.push_back({match[1], match[2]});
    else
      entries.push_back({"", line});
  }
  return entries;
}

// The messages of the tool's log, with their date-and-time prefixes taken off.
std::vector<std::string> messages(const std::string& err) {
  std::vector<std::string> texts;
  for (auto& entry : logEntries(err)) texts.push_back(entry.Stamp.empty() ? "<no prefix>" + entry.Text : entry.Text);
  return texts;
}

size_t countOf(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

// Where two long texts first differ, for a failure message that stays short.
std::string firstDifference(const std::string& actual, const std::string& expected) {
  auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  auto at = static_cast<size_t>(a - actual.begin());
  auto around = [&](const std::string& text) { return text.substr(at > 20 ? at - 20 : 0, 40); };
  return fmt::format("sizes {} and {}, first difference at byte {}: \"{}\" against \"{}\"", actual.size(),
                     expected.size(), at, around(actual), around(expected));
}

class LocalrunTest : public ::testing::Test {
 protected:
  std::string bin() const { return (ws / "bin"); }
  std::string pathWithBin() const { return bin() + ":/usr/bin:/bin"; }

  ToolOptions localrun(std::optional<std::string> path) const {
    ToolOptions options;
    options.Args = {"localrun"};
    options.Path = std::move(path);
    return options;
  }

  void service(const std::string& name, const std::string& body) const { writeScript(ws / ("bin/" + name), body); }

  // A service that writes its PID (kept across the exec) and then sleeps.
  void sleeper(const std::string& name) const {
    service(name, fmt::format("echo $$ > ../{}.pid\nexec sleep 30", name));
  }

  std::optional<pid_t> recordedPid(const std::string& name) const {
    auto text = readFile(ws / (name + ".pid"));
    if (!text || text->empty() || text->back() != '\n') return std::nullopt;
    return static_cast<pid_t>(std::stol(*text));
  }

  TempFolder ws = makeWorkspace();
};

// A child's end, its log lines and its output.

TEST_F(LocalrunTest, LogsTheStartAndTheEndThenPrintsStdoutFollowedByStderrUnchanged) {
  service("ze-x",
          "printf 'out 1\\n'; printf 'err 1\\n' >&2; printf 'out 2 without newline'; printf 'err 2\\n\\n' >&2\n"
          "exit 3");
  ToolOptions options = localrun(pathWithBin());
  // A zone without daylight saving, 5:30 east of UTC, to tell local time from UTC.
  options.Env = {{"TZ", "ZET-5:30"}};
  auto localStamp = [](std::time_t t) {
    t += 5 * 3600 + 30 * 60;
    std::tm shifted{};
    gmtime_r(&t, &shifted);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &shifted);
    return std::string(text);
  };

  std::string before = localStamp(std::time(nullptr));
  ToolResult result = runTool(ws, options);
  std::string after = localStamp(std::time(nullptr));

  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_EQ(result.Out,
            "out 1\nout 2 without newline"
            "err 1\nerr 2\n\n");
  std::vector<std::string> texts;
  for (const auto& entry : logEntries(result.Err)) {
    texts.push_back(entry.Text);
    EXPECT_FALSE(entry.Stamp.empty()) << "no date-and-time prefix: " << entry.Text;
    // Fixed-width stamps compare in time order.
    EXPECT_LE(before, entry.Stamp) << entry.Text;
    EXPECT_GE(after, entry.Stamp) << entry.Text;
  }
  EXPECT_THAT(texts, ElementsAre("Started process: ze-x", "Process finished with error: exit status 3", allStopped));
}

struct EndingCase {
  std::string Name;
  std::string Ending;  // the script's last command
  std::string Finished;
};
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.Name; }

class LocalrunChildEnding : public LocalrunTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(LocalrunChildEnding, IsReportedAndTheOutputPrintedAlike) {
  const EndingCase& c = GetParam();
  service("ze-x", "printf 'o\\n'; printf 'e\\n' >&2\n" + c.Ending);
  ToolResult result = runTool(ws, localrun(pathWithBin()));
  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(messages(result.Err), ElementsAre("Started process: ze-x", c.Finished, allStopped));
  EXPECT_EQ(result.Out, "o\ne\n");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, LocalrunChildEnding,
    ::testing::Values(EndingCase{"Success", "exit 0", "Process finished successfully: ze-x"},
                      EndingCase{"ExitStatus3", "exit 3", "Process finished with error: exit status 3"},
                      EndingCase{"ExitStatus255", "exit 255", "Process finished with error: exit status 255"},
                      EndingCase{"Killed", "kill -KILL $$", "Process finished with error: signal: killed"},
                      EndingCase{"Terminated", "kill -TERM $$", "Process finished with error: signal: terminated"},
                      // The tool blocks SIGINT; a child that inherited that would live on.
                      EndingCase{"Interrupted", "kill -INT $$", "Process finished with error: signal: interrupt"},
                      EndingCase{"Aborted", "ulimit -c 0; kill -ABRT $$",
                                 "Process finished with error: signal: aborted"}),
    [](const auto& info) { return info.param.Name; });

// Finding the program through PATH.

struct LookupCase {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Scripts;  // path in the workspace, what it prints
  std::vector<std::string> PlainFiles;                       // not executable
  std::vector<std::string> Folders;
  std::optional<std::string> Path;  // "{bin}" and "{other}" stand for those folders' absolute paths
  std::string Out;                  // empty: the start must fail
  std::string Hint = {};            // then the hint after the failure, without "hint: "
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.Name; }

class LocalrunProgramLookup : public LocalrunTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LocalrunProgramLookup, DecidesWhichProgramRunsOrThatNoneDoes) {
  const LookupCase& c = GetParam();
  for (const auto& [path, prints] : c.Scripts) writeScript(ws / path, fmt::format("printf '{}\\n'", prints));
  for (const auto& path : c.PlainFiles) writeFile(ws / path, "#!/bin/sh\nprintf 'must not run\\n'\n", 0644);
  for (const auto& path : c.Folders) makeFolder(ws / path);
  makeFolder(ws / "bin");
  std::optional<std::string> path = c.Path;
  if (path) {
    for (auto [token, folder] : {std::pair{"{bin}", "bin"}, std::pair{"{other}", "other"}})
      for (size_t at; (at = path->find(token)) != std::string::npos;)
        path->replace(at, std::string_view(token).size(), ws / folder);
  }

  ToolResult result = runTool(ws, localrun(path));

  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_EQ(result.Out, c.Out);
  if (c.Out.empty())
    EXPECT_THAT(messages(result.Err), ElementsAre("Failed to start process: ze-x", "hint: " + c.Hint, allStopped));
  else
    EXPECT_THAT(messages(result.Err),
                ElementsAre("Started process: ze-x", "Process finished successfully: ze-x", allStopped));
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, LocalrunProgramLookup,
    ::testing::Values(
        LookupCase{"NotExecutable",
                   {},
                   {"bin/ze-x"},
                   {},
                   "{bin}:/usr/bin:/bin",
                   "",
                   "bin/ze-x is not executable: chmod +x bin/ze-x, or build it again with ze-local localbuild"},
        LookupCase{"BinNotInPath",
                   {{"bin/ze-x", "bin"}},
                   {},
                   {},
                   "/usr/bin:/bin",
                   "",
                   "ze-x is not found through PATH: put bin/ on PATH: PATH=\"$PWD/bin:$PATH\" ze-local localrun"},
        LookupCase{"FoundFirstThroughDot",
                   {{"bin/ze-x", "bin"}},
                   {},
                   {},
                   ".:{bin}",
                   "",
                   "bin/ze-x was found only through a relative PATH entry, which is never used: "
                   "PATH=\"$PWD/bin:$PATH\" ze-local localrun"},
        LookupCase{"FoundFirstThroughEmptyElement",
                   {{"bin/ze-x", "bin"}},
                   {},
                   {},
                   ":{bin}",
                   "",
                   "bin/ze-x was found only through a relative PATH entry, which is never used: "
                   "PATH=\"$PWD/bin:$PATH\" ze-local localrun"},
        LookupCase{"FoundFirstThroughRelativeFolder",
                   {{"bin/ze-x", "bin"}},
                   {},
                   {},
                   "../bin:{bin}",
                   "",
                   "bin/ze-x was found only through a relative PATH entry, which is never used: "
                   "PATH=\"$PWD/bin:$PATH\" ze-local localrun"},
        LookupCase{"EmptyPath",
                   {{"bin/ze-x", "bin"}},
                   {},
                   {},
                   "",
                   "",
                   "ze-x is not found through PATH: put bin/ on PATH: PATH=\"$PWD/bin:$PATH\" ze-local localrun"},
        LookupCase{"UnsetPath",
                   {{"bin/ze-x", "bin"}},
                   {},
                   {},
                   std::nullopt,
                   "",
                   "ze-x is not found through PATH: put bin/ on PATH: PATH=\"$PWD/bin:$PATH\" ze-local localrun"},
        LookupCase{"AFolder",
                   {},
                   {},
                   {"bin/ze-x"},
                   "{bin}:/usr/bin:/bin",
                   "",
                   "bin/ze-x is a folder, not a program: remove it from bin/"},
        LookupCase{"LaterFolderWhenBinHoldsANonExecutable",
                   {{"other/ze-x", "other"}},
                   {"bin/ze-x"},
                   {},
                   "{bin}:{other}",
                   "other\n"},
        LookupCase{
            "LaterFolderWhenBinHoldsAFolder", {{"other/ze-x", "other"}}, {}, {"bin/ze-x"}, "{bin}:{other}", "other\n"},
        LookupCase{
            "FirstFolderWins", {{"bin/ze-x", "bin"}, {"other/ze-x", "other"}}, {}, {}, "{other}:{bin}", "other\n"},
        LookupCase{"RelativeElementAfterTheMatchIsNotReached", {{"bin/ze-x", "bin"}}, {}, {}, "{bin}:.", "bin\n"}),
    [](const auto& info) { return info.param.Name; });

// Which entries are launched.

TEST_F(LocalrunTest, LaunchesEachEntryWithThePrefixExactlyOnce) {
  for (const char* name : {"ze", "ze-", "ze-a", "zed", "Ze-b", "xze-c", ".ze-d", "z"})
    service(name, R"(printf '%s\n' "${0##*/}")");
  // The entry's type is not looked at: a folder is launched, and fails.
  makeFolder(ws / "bin/ze-folder");

  ToolResult result = runTool(ws, localrun(pathWithBin()));

  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  std::vector<std::string> texts = messages(result.Err);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), allStopped);
  texts.pop_back();
  EXPECT_THAT(
      texts, UnorderedElementsAre("Started process: ze-", "Process finished successfully: ze-", "Started process: ze-a",
                                  "Process finished successfully: ze-a", "Failed to start process: ze-folder",
                                  "hint: bin/ze-folder is a folder, not a program: remove it from bin/"));
  EXPECT_THAT(splitLines(result.Out), UnorderedElementsAre("ze-", "ze-a"));
}

// An entry's name may hold any byte but "/" and NUL: after a newline it
// would forge a log line of its own, an escape sequence would drive the
// terminal. Names are logged with such characters escaped.
TEST_F(LocalrunTest, LogsNamesWithControlCharactersEscaped) {
  service("ze-a\nStarted process: ze-forged", "true");
  service("ze-b\x1b[2K\r", "exit 3");
  writeFile(ws / "bin/ze-c\x7f", "not executable\n");

  ToolResult result = runTool(ws, localrun(pathWithBin()));

  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(messages(result.Err),
              UnorderedElementsAre(R"(Started process: ze-a\nStarted process: ze-forged)",
                                   R"(Process finished successfully: ze-a\nStarted process: ze-forged)",
                                   R"(Started process: ze-b\x1b[2K\r)", "Process finished with error: exit status 3",
                                   R"(Failed to start process: ze-c\x7f)",
                                   R"(hint: bin/ze-c\x7f is not executable: chmod +x bin/ze-c\x7f, or build it again )"
                                   "with ze-local localbuild",
                                   allStopped));
  EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\x1b'), 0);
}

struct FolderCase {
  std::string Name;
  void (*Setup)(const TempFolder&);
  bool Launches;  // whether ze-here, in the workspace's root, is started
};
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.Name; }

class LocalrunFolderListing : public LocalrunTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(LocalrunFolderListing, RunsWhatTheListedFolderHolds) {
  GetParam().Setup(ws);
  ToolResult result = runTool(ws, localrun(ws.path() + ":/usr/bin:/bin"));

  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  if (GetParam().Launches) {
    EXPECT_THAT(messages(result.Err),
                ElementsAre("Started process: ze-here", "Process finished successfully: ze-here", allStopped));
    EXPECT_EQ(result.Out, canonical(ws.path()) + "\n");
  } else if (GetParam().Name.starts_with("NoBin")) {
    EXPECT_THAT(
        messages(result.Err),
        ElementsAre("hint: there is no bin/ here to run: run \"ze-local localbuild\" in this folder first, then "
                    "localrun here",
                    allStopped));
    EXPECT_EQ(result.Out, "");
  } else {
    EXPECT_THAT(messages(result.Err), ElementsAre(allStopped));
    EXPECT_EQ(result.Out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LocalrunFolderListing,
    ::testing::Values(FolderCase{"EmptyBin", [](const TempFolder& ws) { makeFolder(ws / "bin"); }, false},
                      FolderCase{"BinWithoutServices",
                                 [](const TempFolder& ws) {
                                   writeFile(ws / "bin/Caddyfile", "");
                                   writeFile(ws / "bin/auth.json", "{}");
                                   writeFile(ws / "bin/web/index.html", "");
                                   writeScript(ws / "bin/zeauth", "exit 0");
                                   // Only bin is listed, not the folder the tool starts in.
                                   writeScript(ws / "ze-here", "pwd -P");
                                 },
                                 false},
                      FolderCase{"NoBinAndNothingToRun", [](const TempFolder& ws) { writeFile(ws / "notes.txt", ""); },
                                 false},
                      FolderCase{"NoBinListsTheCurrentFolder",
                                 [](const TempFolder& ws) { writeScript(ws / "ze-here", "pwd -P"); }, true},
                      FolderCase{"BinNotAFolderListsTheCurrentFolder",
                                 [](const TempFolder& ws) {
                                   writeFile(ws / "bin", "");
                                   writeScript(ws / "ze-here", "pwd -P");
                                 },
                                 true}),
    [](const auto& info) { return info.param.Name; });

TEST_F(LocalrunTest, EndsWithStatus1WhenTheFolderCannotBeListed) {
  if (!canRunWithoutPermissionOverride()) GTEST_SKIP() << "root here cannot give up its permission override";
  // bin can be entered but not read.
  service("ze-x", "echo $$ > ../ze-x.pid");
  ASSERT_EQ(::chmod(bin().c_str(), 0311), 0);
  ToolOptions options = localrun(pathWithBin());
  options.WithoutPermissionOverride = true;

  ToolResult result = runTool(ws, options);

  EXPECT_TRUE(result.Exit.exitedWith(1)) << result.Exit.describe() << "\n" << result.Err;
  EXPECT_THAT(messages(result.Err), ElementsAre("open .: permission denied"));
  EXPECT_EQ(result.Out, "");
  EXPECT_FALSE(entryExists(ws / "ze-x.pid")) << "a service was started";
}

// The descriptors the loop is built on cannot be had: the tool says which
// one, starts nothing and ends with status 1. The lowest limits are tried
// from the first that the loader gets the libraries loaded with.
TEST_F(LocalrunTest, EndsWithStatus1WhenItCannotSetUpItsLoop) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  service("ze-x", "echo $$ > ../ze-x.pid");
  ToolOptions options = localrun(pathWithBin());
  std::vector<std::string> failures;  // what each limit from the first that starts the tool gave
  for (rlim_t files = 3; files < 16 && failures.size() < 2; ++files) {
    SCOPED_TRACE(fmt::format("{} descriptors", files));
    options.ResourceLimits = {{RLIMIT_NOFILE, files}};
    ToolResult result = runTool(ws, options);
    if (failures.empty() && result.Exit.exitedWith(127)) continue;  // no descriptor to load a library with
    EXPECT_TRUE(result.Exit.exitedWith(1)) << result.Exit.describe() << "\n" << result.Err;
    EXPECT_EQ(result.Out, "");
    auto logged = messages(result.Err);
    failures.push_back(logged.size() == 1 ? logged.front() : result.Err);
  }
  EXPECT_THAT(failures, ElementsAre("epoll_create1: too many open files", "timerfd_create: too many open files"));
  EXPECT_FALSE(entryExists(ws / "ze-x.pid")) << "a service was started";
}

// How a child is started.

// A /proc signal mask without the signals the C library keeps for itself
// (32 up to SIGRTMIN). No program can give those a disposition through the
// library, and glibc's posix_spawn leaves them ignored in every child.
unsigned long long withoutLibcSignals(const std::string& hexMask) {
  unsigned long long mask = std::stoull(hexMask, nullptr, 16);
  for (int sig = 32; sig < SIGRTMIN; ++sig) mask &= ~(1ULL << (sig - 1));
  return mask;
}

TEST_F(LocalrunTest, StartsChildrenInBinWithTheBareNameNoArgumentsAndNullInput) {
  for (const char* name : {"ze-probe-a", "ze-probe-b", "ze-probe-c"})
    copyFile(ZE_E2E_CHILD_PROBE, ws / fmt::format("bin/{}", name), 0755);
  ToolOptions options = localrun(bin());
  options.Env = {{"ZE_E2E_MARK", "inherited"}};
  // The tool's own input is a pipe and it starts with signals ignored, like
  // under nohup; none of that may reach the children.
  options.Stdin = ToolStdin::openPipe;
  options.IgnoredSignals = {SIGHUP, SIGPIPE};

  RunningTool tool = startTool(ws, options);
  ToolExit end = tool.finish();

  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  std::vector<std::map<std::string, std::string>> reports;
  for (const auto& line : splitLines(tool.out())) {
    if (line.starts_with("argc=")) reports.emplace_back();
    ASSERT_FALSE(reports.empty()) << line;
    size_t eq = line.find('=');
    reports.back()[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  std::vector<std::string> names;
  for (auto& report : reports) {
    names.push_back(report["argv0"]);
    SCOPED_TRACE(report["argv0"]);
    EXPECT_EQ(report["argc"], "1");
    EXPECT_EQ(report["cwd"], canonical(bin()));
    EXPECT_EQ(report["stdin"], "/dev/null");
    EXPECT_EQ(report["mark"], "inherited");
    EXPECT_EQ(report["sigblk"], "0000000000000000");
    EXPECT_EQ(withoutLibcSignals(report["sigign"]), 0u) << report["sigign"];
    EXPECT_EQ(report["fds"], "0,1,2");
    EXPECT_EQ(report["ppid"], std::to_string(tool.pid()));
    EXPECT_EQ(report["pgrp"], std::to_string(tool.pid())) << "the child left the tool's process group";
  }
  EXPECT_THAT(names, UnorderedElementsAre("ze-probe-a", "ze-probe-b", "ze-probe-c")) << tool.out();
}

// The services run code from anywhere, so the forge's credentials are kept
// from them, whether set in the environment or not; every other variable,
// the tool's other settings included, reaches them as it is.
TEST_F(LocalrunTest, ServicesGetTheToolsEnvironmentWithoutTheCredentials) {
  copyFile(ZE_E2E_CHILD_PROBE, ws / "bin/ze-probe", 0755);
  TempFolder tokenFolder;
  writeFile(tokenFolder / "token", "secret-from-file\n", 0600);
  ToolOptions options = localrun(bin());
  options.Env = {{"ZE_LOCAL_TOKEN", "secret-token"},
                 {"ZE_LOCAL_TOKEN_FILE", tokenFolder / "token"},
                 {"ZE_LOCAL_SERVER", "forge.example"},
                 {"ZE_LOCAL_TOKENS", "not a credential"},
                 {"ZE_E2E_EMPTY", ""},
                 {"ZE_E2E_ODD", "a=b\tc d"},
                 {"ZE_E2E_ENVIRONMENT_FILE", ws / "probe.environ"}};

  ToolResult result = runTool(ws, options);

  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe() << result.Err;
  auto written = readFile(ws / "probe.environ");
  ASSERT_TRUE(written.has_value()) << result.Out << result.Err;
  std::multiset<std::string> seen;
  for (size_t start = 0, end; start < written->size(); start = end + 1) {
    end = written->find('\0', start);
    ASSERT_NE(end, std::string::npos) << "an entry without its NUL";
    seen.insert(written->substr(start, end - start));
  }
  std::multiset<std::string> expected;
  for (const auto& entry : toolEnvironment(ws, options))
    if (!entry.starts_with("ZE_LOCAL_TOKEN=") && !entry.starts_with("ZE_LOCAL_TOKEN_FILE=")) expected.insert(entry);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(expected.size() + 2, toolEnvironment(ws, options).size()) << "both credentials were in the tool's";
}

// Output.

TEST_F(LocalrunTest, PrintsEachChildsOutputAsOneBlock) {
  // Larger than a pipe's buffer, so each block needs many writes.
  constexpr size_t outSize = 200 * 1024;
  constexpr size_t errSize = 100 * 1024;
  const std::string letters = "abcd";
  for (char letter : letters)
    service(fmt::format("ze-{}", letter),
            fmt::format("head -c {} /dev/zero | tr '\\0' {}\nhead -c {} /dev/zero | tr '\\0' {} >&2", outSize, letter,
                        errSize, static_cast<char>(std::toupper(letter))));

  ToolResult result = runTool(ws, localrun(pathWithBin()));

  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  // Runs of one character: each child's stdout run followed by its stderr run.
  std::vector<std::pair<char, size_t>> runs;
  for (char c : result.Out) {
    if (runs.empty() || runs.back().first != c) runs.emplace_back(c, 0);
    ++runs.back().second;
  }
  ASSERT_EQ(runs.size(), 2 * letters.size()) << "the blocks are mixed";
  std::string order;
  for (size_t i = 0; i < runs.size(); i += 2) {
    char letter = runs[i].first;
    order += letter;
    EXPECT_EQ(runs[i].second, outSize) << letter;
    EXPECT_EQ(runs[i + 1].first, static_cast<char>(std::toupper(letter)));
    EXPECT_EQ(runs[i + 1].second, errSize) << letter;
  }
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, letters);
}

// What `seq 1 last` prints.
std::string seqText(int last) {
  std::string text;
  text.reserve(static_cast<size_t>(last) * 8);
  for (int i = 1; i <= last; ++i) fmt::format_to(std::back_inserter(text), "{}\n", i);
  return text;
}

enum class StdoutKind { pipe, file, appendedFile };

std::string kindName(StdoutKind kind) {
  switch (kind) {
    case StdoutKind::pipe:
      return "Pipe";
    case StdoutKind::file:
      return "File";
    case StdoutKind::appendedFile:
      return "FileOpenedForAppending";
  }
  return "";
}

void PrintTo(StdoutKind kind, std::ostream* os) { *os << kindName(kind); }

class LocalrunLargeOutput : public LocalrunTest, public ::testing::WithParamInterface<StdoutKind> {};

TEST_P(LocalrunLargeOutput, ReachesStdoutWhole) {
  // Both streams exceed what a capture keeps in memory (4 MiB).
  constexpr int outLines = 9'000'000;  // about 68 MiB
  constexpr int errLines = 700'000;    // about 4.6 MiB
  service("ze-chatty", fmt::format("seq 1 {}\nseq 1 {} >&2", outLines, errLines));
  ToolOptions options = localrun(pathWithBin());
  const std::string earlier = "written before the run\n";
  if (GetParam() != StdoutKind::pipe) {
    options.StdoutFile = ws / "stdout.txt";
    options.StdoutAppends = GetParam() == StdoutKind::appendedFile;
    writeFile(ws / "stdout.txt", earlier);
  }

  ToolResult result = runTool(ws, options);

  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(messages(result.Err),
              ElementsAre("Started process: ze-chatty", "Process finished successfully: ze-chatty", allStopped));
  std::string expected = seqText(outLines) + seqText(errLines);
  std::string printed = result.Out;
  if (GetParam() != StdoutKind::pipe) printed = readFile(ws / "stdout.txt").value_or("");
  if (GetParam() == StdoutKind::appendedFile) expected = earlier + expected;
  EXPECT_TRUE(printed == expected) << firstDifference(printed, expected);
}

INSTANTIATE_TEST_SUITE_P(Destinations, LocalrunLargeOutput,
                         ::testing::Values(StdoutKind::pipe, StdoutKind::file, StdoutKind::appendedFile),
                         [](const auto& info) { return kindName(info.param); });

TEST_F(LocalrunTest, LogLinesAndOutputKeepTheirOrderOnOneSharedPipe) {
  service("ze-x", "printf 'o1\\n'; printf 'e1\\n' >&2; exit 3");
  ToolOptions options = localrun(pathWithBin());
  options.Stderr = ToolStderr::sameAsStdout;

  ToolResult result = runTool(ws, options);

  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  std::vector<std::string> transcript;
  for (const auto& entry : logEntries(result.Out)) transcript.push_back(entry.Text);
  EXPECT_THAT(transcript, ElementsAre("Started process: ze-x", "Process finished with error: exit status 3", "o1", "e1",
                                      allStopped));
}

TEST_F(LocalrunTest, WaitsForAProcessTheChildLeftHoldingItsOutput) {
  // The child ends at once; what it leaves behind writes "late" and ends
  // only when the test creates bin/release.
  service("ze-bg",
          "echo $$ > ../ze-bg.pid\n"
          "(while [ ! -e release ]; do sleep 0.01; done; echo late) &\n"
          "echo early\n"
          "exit 0");
  RunningTool tool = startTool(ws, localrun(pathWithBin()));

  std::optional<pid_t> child;
  ASSERT_TRUE(tool.waitUntil([&] { return (child = recordedPid("ze-bg")).has_value(); })) << tool.err();
  // Gone (not even a zombie) once the tool has collected it.
  ASSERT_TRUE(tool.waitUntil([&] { return ::kill(*child, 0) != 0 && errno == ESRCH; })) << tool.err();
  // The supervisor has seen its child end; it must go on waiting for the
  // stream. 100 ms is plenty for a supervisor that did not to log.
  EXPECT_FALSE(tool.waitUntil([&] { return tool.err().find("Process finished") != std::string::npos; }, 100ms))
      << tool.err();
  EXPECT_THAT(messages(tool.err()), ElementsAre("Started process: ze-bg"));

  writeFile(ws / "bin/release", "");
  ToolExit end = tool.finish();

  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  EXPECT_THAT(messages(tool.err()),
              ElementsAre("Started process: ze-bg", "Process finished successfully: ze-bg", allStopped));
  EXPECT_EQ(tool.out(), "early\nlate\n");
}

// Termination signals.

struct StopCase {
  std::string Name;
  int Signal;
  bool SecondSignalDuringStop;  // another SIGINT once the stop has begun
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.Name; }

class LocalrunStopOnSignal : public LocalrunTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(LocalrunStopOnSignal, KillsEveryStartedChildAndExitsWith0) {
  const StopCase& c = GetParam();
  sleeper("ze-a");
  sleeper("ze-b");
  RunningTool tool = startTool(ws, localrun(pathWithBin()));
  std::optional<pid_t> a;
  std::optional<pid_t> b;
  ASSERT_TRUE(tool.waitUntil([&] {
    a = recordedPid("ze-a");
    b = recordedPid("ze-b");
    return a && b && countOf(messages(tool.err()), "Started process: ze-a") == 1 &&
           countOf(messages(tool.err()), "Started process: ze-b") == 1;
  })) << tool.err();

  tool.signal(c.Signal);
  if (c.SecondSignalDuringStop) {
    ASSERT_TRUE(tool.waitUntil([&] { return tool.err().find(received) != std::string::npos; })) << tool.err();
    tool.signal(SIGINT);
  }
  ToolExit end = tool.finish();

  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
  EXPECT_EQ(tool.out(), "");
  std::vector<std::string> texts = messages(tool.err());
  ASSERT_GE(texts.size(), 3u) << tool.err();
  EXPECT_THAT(std::vector(texts.begin(), texts.begin() + 2),
              UnorderedElementsAre("Started process: ze-a", "Started process: ze-b"));
  EXPECT_EQ(texts[2], received);

  // After the signal: the one stop pass, a kill per started child in the
  // order of registration (name order), then the end of each. Not "All
  // processes stopped.": the run did not end by itself.
  EXPECT_THAT(
      std::vector(texts.begin() + 3, texts.end()),
      ElementsAre(fmt::format("Killing process with PID {}", *a), fmt::format("Killing process with PID {}", *b),
                  "Process finished with error: signal: killed", "Process finished with error: signal: killed"))
      << tool.err();
  EXPECT_THAT(awaitEmptyGroup(tool.pid(), tool.pid(), 2s), IsEmpty()) << "children outlived the tool";
}

INSTANTIATE_TEST_SUITE_P(Signals, LocalrunStopOnSignal,
                         ::testing::Values(StopCase{"Terminate", SIGTERM, false}, StopCase{"Interrupt", SIGINT, false},
                                           StopCase{"InterruptTwice", SIGINT, true},
                                           // The terminal closed: the services must not keep their ports.
                                           StopCase{"HangUp", SIGHUP, false}),
                         [](const auto& info) { return info.param.Name; });

TEST_F(LocalrunTest, ActsOnASignalThatArrivesWhileTheChildrenAreBeingLaunched) {
  constexpr int services = 12;
  for (int i = 0; i < services; ++i) service(fmt::format("ze-{:02}", i), "exec sleep 30");
  RunningTool tool = startTool(ws, localrun(pathWithBin()));
  // From the moment the tool takes the signals over; a signal before that
  // ends it by the default action, as it should.
  ASSERT_TRUE(tool.waitUntil([&] { return blocksSignals(tool.pid(), {SIGINT, SIGTERM}); })) << tool.err();
  tool.signal(SIGTERM);
  ToolExit end = tool.finish();

  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
  EXPECT_EQ(tool.out(), "");
  std::vector<std::string> texts = messages(tool.err());
  EXPECT_EQ(countOf(texts, received), 1u) << tool.err();
  const std::regex allowed(R"(Started process: ze-\d\d|Failed to start process: ze-\d\d|Killing process with PID \d+|)"
                           R"(Failed to kill process with PID \d+: os: process already finished|)"
                           R"(Process finished with error: signal: killed)");
  std::set<std::string> kills;
  size_t started = 0;
  for (const auto& text : texts) {
    if (text == received) continue;
    EXPECT_TRUE(std::regex_match(text, allowed)) << "unexpected log line: " << text;
    if (text.starts_with("Killing")) {
      EXPECT_TRUE(kills.insert(text).second) << "killed twice: " << text;
    }
    if (text.starts_with("Started")) ++started;
  }
  // A child may start (and be killed) before its start is logged, never the reverse.
  EXPECT_GE(kills.size(), started) << tool.err();
  EXPECT_THAT(awaitEmptyGroup(tool.pid(), tool.pid(), 2s), IsEmpty()) << "children outlived the tool\n" << tool.err();
}

TEST_F(LocalrunTest, KillsWhatAStoppedChildLeftBehind) {
  // The worker outlives its service once the service is killed.
  service("ze-a", "(exec sleep 30) &\necho $! > ../worker.pid\necho $$ > ../ze-a.pid\nexec sleep 30");
  RunningTool tool = startTool(ws, localrun(pathWithBin()));
  std::optional<pid_t> service;
  std::optional<pid_t> worker;
  ASSERT_TRUE(tool.waitUntil([&] {
    service = recordedPid("ze-a");
    worker = recordedPid("worker");
    return service && worker;
  })) << tool.err();

  tool.signal(SIGTERM);
  ToolExit end = tool.finish();

  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
  std::vector<std::string> texts = messages(tool.err());
  EXPECT_EQ(countOf(texts, fmt::format("Killing process with PID {}", *service)), 1u) << tool.err();
  EXPECT_EQ(countOf(texts, fmt::format("Killing orphaned process with PID {}", *worker)), 1u) << tool.err();
  EXPECT_THAT(awaitEmptyGroup(tool.pid(), tool.pid(), 2s), IsEmpty()) << "a worker outlived the tool\n" << tool.err();
}

}  // namespace
}  // namespace ze::e2e

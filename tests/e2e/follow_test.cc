// `ze-local localrun --follow` end to end: real services write lines, and
// the tests read what reached the tool's standard output through a pipe, a
// file and a terminal (tmux), and what it logged.
#include "log_messages.h"
#include "tool_runner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <sstream>

namespace ze::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A plain substring search, so the "|" in an awaited prefix needs no escaping as it would in a
// regex.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Googletest builds a new fixture object for each test, so the services one test puts into bin/
// are not seen by the next.
class FollowTest : public ::testing::Test {
 protected:
  // The workspace's bin/ comes first, so a service script wins over a system program of the same
  // name; the system folders stay on the path because the scripts call sleep and dd.
  std::string pathWithBin() const { return (ws / "bin") + ":/usr/bin:/bin"; }

  // Extra flags go after --follow: follow({"--color", "never"}) runs `localrun --follow --color
  // never`.
  ToolOptions follow(std::vector<std::string> more = {}) const {
    ToolOptions options;
    options.Args = {"localrun", "--follow"};
    options.Args.insert(options.Args.end(), more.begin(), more.end());
    options.Path = pathWithBin();
    return options;
  }

  void service(const std::string& name, const std::string& body) const { writeScript(ws / ("bin/" + name), body); }

  TempFolder ws = makeWorkspace();
};

TEST_F(FollowTest, ShowsEachLineWhileTheServiceRunsBehindItsPaddedName) {
  // The exec replaces the shell with sleep, so the kill at the stop hits the sleeping process
  // itself and leaves no child of a shell behind.
  service("ze-a", "echo one\necho two >&2\nexec sleep 30");
  // The longer name sets the column: "ze-longer" has 9 characters and "ze-a" 4, so ze-a gets 5
  // spaces of padding and then the one before the bar.
  service("ze-longer", "echo hello\nexit 3");
  RunningTool tool = startTool(ws, follow());
  // ze-a is still running: the lines came live, not at its end.
  ASSERT_TRUE(tool.waitUntil([&] {
    // Waiting for the exit status in the log as well keeps the check of the log message below from
    // racing with the end of ze-longer.
    return has(tool.out(), "ze-a      | one\n") && has(tool.out(), "ze-a      | two\n") &&
           has(tool.out(), "ze-longer | hello\n") && has(tool.err(), "exit status 3");
  })) << tool.out()
      << tool.err();
  EXPECT_THAT(messages(tool.err()), Contains("Process finished with error: ze-longer: exit status 3"));
  EXPECT_THAT(tool.out(), Not(HasSubstr("\x1b"))) << "colour codes into a pipe";

  tool.signal(SIGTERM);
  ToolExit end = tool.finish();
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  // The log is read again because the messages about the stop were written after the wait above.
  std::vector<std::string> texts = messages(tool.err());
  EXPECT_THAT(texts, Contains("Received termination signal. Stopping all processes..."));
  EXPECT_THAT(texts, Contains("Process finished with error: ze-a: signal: killed")) << tool.err();
  // Nothing is shown twice at the end: the output was not captured.
  EXPECT_EQ(tool.out().find("one"), tool.out().rfind("one")) << tool.out();
}

// A bin/ entry named with a clipboard (OSC 52) sequence: every line of it
// shows the name escaped, the other names padded to the escaped width, and
// no control character of the name reaches either stream, coloured or not.
TEST_F(FollowTest, EscapesControlCharactersInTheNamesOfTheLines) {
  const std::string hostile = "ze-\x1b]52;c;aGk=\a";
  // In the raw string the escapes are literal text: `\x1b` is 4 characters and `\a` is 2. The
  // shown name is thus 19 characters wide against 15 bytes in the real one, which tells padding by
  // the shown width from padding by the raw width.
  const std::string shown = R"(ze-\x1b]52;c;aGk=\a)";
  service(hostile, "echo out\necho err >&2");
  service("ze-ok", "echo fine");
  for (const char* colour : {"never", "always"}) {
    SCOPED_TRACE(colour);
    ToolResult result = runTool(ws, follow({"--color", colour}));
    EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
    // The string_view makes this compare the text; two `const char*` would compare addresses.
    if (std::string_view(colour) == "never") {
      EXPECT_THAT(result.Out, HasSubstr(shown + " | out\n"));
      EXPECT_THAT(result.Out, HasSubstr(shown + " | err\n"));
      // The nested braces take the width from the next argument: "ze-ok" is filled with 14 spaces
      // up to 19 characters.
      EXPECT_THAT(result.Out, HasSubstr(fmt::format("{:<{}} | fine\n", "ze-ok", shown.size())));
    } else {
      EXPECT_THAT(result.Out, HasSubstr(shown + "\x1b[0m | out\n"));
    }
    for (const std::string& stream : {result.Out, result.Err}) {
      // With colours on, the tool writes escape characters of its own, so the check looks for the
      // start of the name's sequence and not for every escape character.
      EXPECT_THAT(stream, Not(HasSubstr("\x1b]52"))) << stream;
      EXPECT_THAT(stream, Not(HasSubstr("\a"))) << stream;
    }
  }
}

TEST_F(FollowTest, NamesASuccessfulEndAsTheDefaultModeDoes) {
  service("ze-ok", "echo done");
  ToolResult result = runTool(ws, follow());
  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  // With a single service there is nothing to align to, so the name has no padding. Comparing the
  // whole output also rules out any extra line.
  EXPECT_EQ(result.Out, "ze-ok | done\n");
  // ElementsAre fixes both the order and the number of the messages, so a further log line from
  // the tool makes this test fail.
  EXPECT_THAT(
      messages(result.Err),
      ::testing::ElementsAre("Started process: ze-ok", "Process finished successfully: ze-ok", "All processes stopped.",
                             // The end summary, which --follow always prints.
                             ::testing::StartsWith("<no prefix>SERVICE "),
                             ::testing::MatchesRegex("<no prefix>ze-ok +[0-9]+  exit status 0 .*")));
}

TEST_F(FollowTest, ShowsALineBegunWhenNoMoreComesAndEndsItWithANewline) {
  service("ze-p", "printf 'no newline yet'\nexec sleep 30");
  RunningTool tool = startTool(ws, follow());
  // The service still sleeps for 30 s while this waits at most 5 s, so the line and its added
  // newline can't come from a flush at the service's end.
  ASSERT_TRUE(tool.waitUntil([&] { return tool.out() == "ze-p | no newline yet\n"; }, 5s)) << tool.out();
  tool.signal(SIGTERM);
  EXPECT_TRUE(tool.finish().exitedWith(0));
  // The same text after the stop shows that the end adds neither a second newline nor a repeat of
  // the line.
  EXPECT_EQ(tool.out(), "ze-p | no newline yet\n");
}

TEST_F(FollowTest, JoinsTheWritesOfOneLineAndShowsTheLastAtTheEnd) {
  // The unfinished "third" is on standard output and " fourth" on standard error. Each stream has
  // its own unfinished line, so the two are shown as two lines and not joined into one.
  service("ze-p", "printf 'first'; printf ' second\\nthird'; printf ' fourth' >&2");
  ToolResult result = runTool(ws, follow());
  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  // The order of the two streams against each other is not kept.
  EXPECT_THAT(result.Out, HasSubstr("ze-p | first second\n"));
  EXPECT_THAT(result.Out, HasSubstr("ze-p | third\n"));
  // Two spaces follow the bar: one belongs to the prefix, the other is the first character the
  // service wrote.
  EXPECT_THAT(result.Out, HasSubstr("ze-p |  fourth\n"));
  // The three lines are 20, 13 and 15 bytes long. A total of 48, with each of them found above,
  // leaves no room for anything else, whatever their order.
  EXPECT_EQ(result.Out.size(), std::string("ze-p | first second\nze-p | third\nze-p |  fourth\n").size());
}

TEST_F(FollowTest, SplitsA1MiBLineIntoPiecesOf64KiB) {
  // One write of the whole line: a writer paused for 100 ms mid-line would
  // rightly have its line shown in pieces of another size.
  writeFile(ws / "line.txt", std::string(1 << 20, 'x') + "\n");
  // A block size of 2M is more than the 1 MiB and newline of the file, so dd can copy it with one
  // read and one write. status=none stops dd's summary on standard error, which would show up as
  // more lines.
  service("ze-big", "exec dd if=../line.txt bs=2M status=none");
  ToolResult result = runTool(ws, follow());
  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  // 16 pieces of 65536 bytes make up the 1048576 of the line. Each piece has its own prefix and
  // newline, and the line's own newline must not bring an empty 17th piece.
  std::string piece = "ze-big | " + std::string(64 << 10, 'x') + "\n";
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += piece;
  // EXPECT_TRUE with the sizes, as EXPECT_EQ would print both texts of over 1 MiB on a failure.
  EXPECT_TRUE(result.Out == expected) << "got " << result.Out.size() << " bytes, expected " << expected.size();
}

struct ColourCase {
  // Becomes part of the test's name, so it must be unique among the cases and hold only letters
  // and digits.
  std::string Name;
  std::vector<std::string> Flags;
  std::vector<std::pair<std::string, std::string>> Env;
  bool Coloured;
};
// Googletest finds this by the argument's type and prints the case by its name; without it, a
// failure would show the struct's raw bytes.
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.Name; }

class FollowColourOnAPipe : public FollowTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(FollowColourOnAPipe, FollowsTheFlagAndNoColor) {
  service("ze-c", "echo out\necho err >&2");
  ToolOptions options = follow(GetParam().Flags);
  options.Env = GetParam().Env;
  ToolResult result = runTool(ws, options);
  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe() << result.Err;
  if (GetParam().Coloured) {
    EXPECT_THAT(result.Out, HasSubstr("ze-c\x1b[0m | out\n"));
    // With colours on, a bold red "!" stands where the bar would be on a line from standard error.
    // Without colours both streams get the same bar, as the plain branch expects.
    EXPECT_THAT(result.Out, HasSubstr("ze-c\x1b[0m \x1b[1;31m!\x1b[0m err\n"));
  } else {
    EXPECT_EQ(result.Out.find('\x1b'), std::string::npos) << result.Out;
    EXPECT_THAT(result.Out, HasSubstr("ze-c | out\n"));
    EXPECT_THAT(result.Out, HasSubstr("ze-c | err\n"));
  }
}

// Standard output is a pipe in all of these, so the automatic choice is plain. The flag is given
// both as one argument and as two, to cover both spellings.
INSTANTIATE_TEST_SUITE_P(
    Cases, FollowColourOnAPipe,
    ::testing::Values(ColourCase{"AutoIsPlain", {}, {}, false},
                      ColourCase{"AlwaysColours", {"--color=always"}, {}, true},
                      ColourCase{"AlwaysWinsOverNoColor", {"--color", "always"}, {{"NO_COLOR", "1"}}, true},
                      ColourCase{"NeverIsPlain", {"--color=never"}, {}, false}),
    [](const auto& info) { return info.param.Name; });

TEST_F(FollowTest, RefusesAnUnknownColourChoice) {
  service("ze-c", "echo out");
  ToolResult result = runTool(ws, follow({"--color=sometimes"}));
  EXPECT_TRUE(result.Exit.exitedWith(1)) << result.Exit.describe();
  EXPECT_THAT(result.Err, HasSubstr("--color"));
  // "out" would be here had the service been run and shown, so the bad value has to be refused
  // before any output.
  EXPECT_EQ(result.Out, "");
}

// A terminal: the tool runs in a tmux pane, and the pane's content, with
// its colours, is read back.
class FollowOnATerminal : public FollowTest {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves out the test's body, but TearDown still runs; started_ tells it that
    // there is no server to kill.
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  }
  void TearDown() override {
    // Killing the server closes the pane, which otherwise would stay open for the sleep that
    // follows the tool. The wait is bounded, and its result doesn't matter here.
    if (started_) (void)tmux({"kill-server"}).finish(5s);
  }

  // The socket in the workspace keeps this server apart from any other tmux on the machine. Every
  // command has to go through here, or it would talk to a different server.
  RunningTool tmux(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"tmux", "-S", ws / "tmux.socket"};
    argv.insert(argv.end(), args.begin(), args.end());
    return startCommand(ws, argv, "", "/usr/bin:/bin");
  }

  // Starts the tool in a detached pane of a server of the test's own.
  void start(const std::string& env, const std::string& flags) {
    // tmux closes a pane when its command ends, so the trailing sleep keeps the text readable even
    // if the tool exits early. `env` is put in unquoted, so that it can be empty or hold an
    // assignment such as NO_COLOR=1.
    std::string command = fmt::format("cd '{}' && env {} PATH='{}' '{}' localrun --follow {}; sleep 30", ws.path(), env,
                                      pathWithBin(), ZE_LOCAL_BINARY, flags);
    // Set before the server is started, so that TearDown also cleans up when the assertion below
    // fails halfway.
    started_ = true;
    // -d makes tmux return at once instead of attaching, and 200 columns keep the short lines from
    // wrapping. A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(tmux({"new-session", "-d", "-x", "200", "-y", "50", "-s", "t", command}).finish(5s).exitedWith(0));
  }

  // The pane's text with its colour codes, once `ready` holds for it.
  std::string paneOnce(const std::function<bool(const std::string&)>& ready) const {
    std::string pane;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      // -p prints the pane to standard output, and -e keeps the colour codes, which a capture
      // drops by default.
      RunningTool capture = tmux({"capture-pane", "-p", "-e", "-t", "t"});
      capture.finish(5s);
      pane = capture.out();
      if (ready(pane)) return pane;
      std::this_thread::sleep_for(50ms);
    }
    // ADD_FAILURE records the failure and goes on, as a function that returns a value can't use
    // the fatal assertions. The caller gets the last capture.
    ADD_FAILURE() << "the pane never showed what was awaited:\n" << pane;
    return pane;
  }

  bool started_ = false;
};

TEST_F(FollowOnATerminal, ShowsLiveLinesWithColouredNamesAndMarksStandardError) {
  service("ze-web", "echo ready\necho warn >&2\nexec sleep 30");
  start("", "");
  // The two lines come through different streams, so either may show first; both have to be there
  // before the colours are checked.
  std::string pane = paneOnce([](const std::string& text) { return has(text, "ready") && has(text, "warn"); });
  // tmux writes colours its own way: the name in a colour, the bar plain,
  // standard error's mark in bold red.
  EXPECT_TRUE(std::regex_search(pane, std::regex("\x1b\\[3[0-9]mze-web\x1b\\[39m \\| ready"))) << pane;
  // The `.*` takes in whatever codes tmux puts between the mark and the text. It doesn't cross a
  // newline, so both must be on the same line of the pane.
  EXPECT_TRUE(std::regex_search(pane, std::regex("ze-web\x1b\\[39m \x1b\\[1m\x1b\\[31m!.* warn"))) << pane;
}

TEST_F(FollowOnATerminal, ShowsNoColourWithNoColorOrNever) {
  service("ze-web", "echo ready\necho warn >&2\nexec sleep 30");
  start("NO_COLOR=1", "");
  std::string pane = paneOnce([](const std::string& text) { return has(text, "ready") && has(text, "warn"); });
  EXPECT_THAT(pane, HasSubstr("ze-web | ready"));
  EXPECT_THAT(pane, HasSubstr("ze-web | warn"));
  EXPECT_EQ(pane.find('\x1b'), std::string::npos) << pane;
}

// The consumer that stops reading: standard output is a pipe nobody reads.
TEST_F(FollowTest, ReaderThatStopsReadingHoldsUpNoServiceNorTheStopAndTheLossIsCounted) {
  copyFile(ZE_E2E_LINE_WRITER, ws / "bin/ze-flood", 0755);
  // ze-tick outlives the flood, so the tool is still running when it is told to stop.
  service("ze-tick", "echo $$ > ../tick.pid\nexec sleep 30");
  ToolOptions options = follow();
  options.StdoutUnread = true;
  // 16 MiB is far more than a pipe holds, so with no reader the tool can't pass all of it on.
  options.Env = {{"ZE_E2E_LINE_BYTES", std::to_string(16 << 20)}};
  RunningTool tool = startTool(ws, options);
  const std::regex dropped(R"(Dropped (\d+) bytes of the output of ze-flood: standard output was not being read)");
  size_t droppedBytes = 0;
  ASSERT_TRUE(tool.waitUntil([&] {
    for (const auto& text : messages(tool.err())) {
      std::smatch match;
      // regex_match needs the whole message to fit, so the general message about "the services'
      // output" is not taken for this one.
      if (std::regex_match(text, match, dropped)) droppedBytes = std::stoull(match[1]);
    }
    return droppedBytes > 0;
  })) << tool.err();
  // A service held up by the full pipe would still be blocked in its write and could not have
  // finished.
  EXPECT_THAT(messages(tool.err()), Contains("Process finished successfully: ze-flood"));
  EXPECT_LE(droppedBytes, size_t{16} << 20);

  tool.signal(SIGTERM);
  ToolExit end = tool.finish();
  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << tool.err();
  EXPECT_THAT(messages(tool.err()), Contains("Process finished with error: ze-tick: signal: killed")) << tool.err();
  // This message names no service: it covers what was still queued at the stop, apart from the
  // loss counted for ze-flood above.
  EXPECT_TRUE(std::regex_search(tool.err(), std::regex("Dropped \\d+ bytes of the services' output")))
      << "what was queued and never written is not reported:\n"
      << tool.err();
}

// Every byte of 1 GiB through a pipe: each line, behind its prefix, is
// compared with what the service wrote, in one pass.
struct VolumeCase {
  std::string Name;
  size_t Bytes;
  bool IntoFile;
};
void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.Name; }

class FollowVolume : public FollowTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(FollowVolume, DeliversEveryByte) {
  const VolumeCase& c = GetParam();
  copyFile(ZE_E2E_LINE_WRITER, ws / "bin/ze-lines", 0755);
  // The assignments before the command set the environment of the tool, and through it that of the
  // service. The log goes to a file, so that the shell's output holds only the checker's answer.
  std::string tool = fmt::format("ZE_E2E_LINE_BYTES={} PATH='{}' '{}' localrun --follow 2>tool.err", c.Bytes,
                                 pathWithBin(), ZE_LOCAL_BINARY);
  // The size is given again because the assignment in the other command doesn't reach this one.
  // The quotes around the prefix keep the shell from taking its bar as a pipe.
  std::string check = fmt::format("ZE_E2E_LINE_BYTES={} '{}' check 'ze-lines | '", c.Bytes, ZE_E2E_LINE_WRITER);
  // The exit status of a pipeline is that of its last command, the checker; how the service ended
  // is therefore read from the log below. With a file, `&&` needs both commands to succeed.
  std::string script =
      c.IntoFile ? fmt::format("{} >out.txt && {} <out.txt", tool, check) : fmt::format("{} | {}", tool, check);
  RunningTool shown = startCommand(ws, {"sh", "-c", script}, "", "/usr/bin:/bin");
  ToolExit end = shown.finish(240s);
  std::string err = readFile(ws / "tool.err").value_or("");
  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << shown.out() << shown.err() << err;
  // The size is rounded up to whole lines: 1 GiB is 1073741824 bytes, or 13421772.8 lines, so
  // 13421773 lines and 1073741840 bytes are expected.
  EXPECT_EQ(shown.out(), fmt::format("ok {}\n", (c.Bytes + 79) / 80 * 80));  // whole 80-byte lines
  EXPECT_THAT(messages(err), Contains("Process finished successfully: ze-lines")) << err;
  // Bytes may be dropped only when nobody reads. Here the reader keeps reading, so even a reported
  // loss is a failure.
  EXPECT_THAT(err, Not(HasSubstr("Dropped"))) << err;
}

INSTANTIATE_TEST_SUITE_P(Destinations, FollowVolume,
                         ::testing::Values(VolumeCase{"OneGiBIntoAPipe", size_t{1} << 30, false},
                                           VolumeCase{"SixtyFourMiBIntoAFile", size_t{64} << 20, true}),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace ze::e2e

// The command line as a user meets it, on the built binary: help and its
// topics, --config however it is written and repeated, errors that quote the
// argument as typed, the version, and the long descriptions.
#include "e2e/tool_runner.h"
#include "help_text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ze::cli {
namespace {

using e2e::makeWorkspace;
using e2e::runTool;
using e2e::TempFolder;
using e2e::ToolOptions;
using e2e::ToolResult;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ze::testing::entryExists;
using ze::testing::makeFolder;
using ze::testing::readFile;
using ze::testing::writeFile;
using ze::testing::writeScript;
using Args = std::vector<std::string>;

// The command as it appears in failure messages. Arguments are joined by single blanks without
// quoting, so an empty argument shows up as nothing but an extra blank.
std::string shown(const Args& args) { return fmt::format("ze-local {}", fmt::join(args, " ")); }

// Runs the built tool with these arguments; everything else in ToolOptions keeps its default.
// Tests that need another environment start the tool by e2e::startCommand instead.
ToolResult run(const TempFolder& ws, const Args& args) {
  ToolOptions options;
  options.Args = args;
  return runTool(ws, options);
}

// `help TOPIC...` prints exactly what --help on that command prints.
TEST(CommandLine, HelpPrintsTheHelpOfItsTopic) {
  struct Case {
    Args Help;
    Args SameAs;
  };
  // The last two cases put --config around the topic, which must not be counted among the topic's
  // words. This test writes no x.yaml, and status 0 is still expected when it is named.
  const Case cases[] = {
      {{"help"}, {"--help"}},
      {{"help", "localbuild"}, {"localbuild", "--help"}},
      {{"help", "localrun"}, {"localrun", "--help"}},
      {{"help", "completion"}, {"completion", "--help"}},
      {{"help", "completion", "bash"}, {"completion", "bash", "--help"}},
      {{"help", "help"}, {"help", "--help"}},
      {{"--config=", "help", "localbuild"}, {"localbuild", "--help"}},
      {{"help", "localrun", "--config", "x.yaml"}, {"localrun", "--help"}},
  };
  TempFolder ws = makeWorkspace();
  for (const Case& c : cases) {
    ToolResult help = run(ws, c.Help);
    ToolResult expected = run(ws, c.SameAs);
    // The reference run has to succeed first: if both commands failed in the same way, their equal
    // output would prove nothing.
    ASSERT_TRUE(expected.Exit.exitedWith(0)) << shown(c.SameAs) << ": " << expected.Exit.describe();
    EXPECT_TRUE(help.Exit.exitedWith(0)) << shown(c.Help) << ": " << help.Exit.describe() << "\n" << help.Err;
    EXPECT_EQ(help.Out, expected.Out) << shown(c.Help);
  }
  // The table compares one output with another, so it would pass if both were wrong alike. These
  // two checks pin the content: a bare `help` lists the root's subcommands and is not the help of
  // the help command itself.
  ToolResult root = run(ws, {"help"});
  EXPECT_THAT(root.Out, HasSubstr("Subcommands:"));
  EXPECT_THAT(root.Out, Not(HasSubstr("Usage: ze-local help")));
}

// The error goes to stderr and the root's help to stdout, with status 1. All the topic's words are
// quoted together: in `help completion tcsh` the first word is a known command, yet the message
// names "completion tcsh".
TEST(CommandLine, UnknownHelpTopicPrintsTheRootsHelpAndFails) {
  TempFolder ws = makeWorkspace();
  const std::string rootHelp = run(ws, {"--help"}).Out;
  const std::pair<Args, std::string> cases[] = {
      {{"help", "foo"}, "foo"},
      {{"help", "__complete"}, "__complete"},  // hidden: no topic of help
      {{"help", "completion", "tcsh"}, "completion tcsh"},
  };
  for (const auto& [args, topic] : cases) {
    ToolResult result = run(ws, args);
    EXPECT_TRUE(result.Exit.exitedWith(1)) << shown(args) << ": " << result.Exit.describe();
    EXPECT_EQ(result.Err, fmt::format("Unknown help topic \"{}\"\n", topic)) << shown(args);
    EXPECT_EQ(result.Out, rootHelp) << shown(args);
  }
}

// A workspace where localrun has nothing to run, with two config files.
class ConfigFlag : public ::testing::Test {
 protected:
  // The folder and files can be made here although ws_ is declared further down, because members
  // are initialised before the constructor's body runs. The empty bin lets localrun end with
  // status 0 by itself. The tests tell the configs apart by the file name on stderr, not by the
  // server value.
  ConfigFlag() {
    makeFolder(ws_ / "bin");
    writeFile(ws_ / "a.yaml", "server: a\n");
    writeFile(ws_ / "b.yaml", "server: b\n");
    writeFile(ws_ / "home/.ze-local.yaml", "server: home\n");
  }
  TempFolder ws_ = makeWorkspace();
};

// The flag before the command and the flag after it must set one shared value, with the later one
// on the line winning. In the first case the root reads a.yaml and localrun then replaces it with
// b.yaml.
TEST_F(ConfigFlag, GivenMoreThanOnceTheLastOneWins) {
  const Args cases[] = {
      {"--config", "a.yaml", "localrun", "--config", "b.yaml"},
      {"localrun", "--config", "a.yaml", "--config", "b.yaml"},
      {"--config", "a.yaml", "--config", "b.yaml", "localrun"},
      {"--config=a.yaml", "localrun", "--config=b.yaml"},
      {"--config", "a.yaml", "help", "--config", "b.yaml"},
  };
  for (const Args& args : cases) {
    ToolResult result = run(ws_, args);
    EXPECT_TRUE(result.Exit.exitedWith(0)) << shown(args) << ": " << result.Exit.describe() << "\n" << result.Err;
    EXPECT_THAT(result.Err, HasSubstr("Using config file: b.yaml\n")) << shown(args);
    // Stricter than checking the winner: the losing file may not be mentioned at all, neither as
    // loaded nor in a warning.
    EXPECT_THAT(result.Err, Not(HasSubstr("a.yaml"))) << shown(args);
  }
}

// `--config=` is an empty value like `--config ""`: the home folder is searched.
TEST_F(ConfigFlag, EmptyValueSearchesTheHomeFolder) {
  // In the last case an empty value comes after a.yaml. It has to replace the earlier value and
  // bring back the search of the home folder, not be passed over as if the flag had not been
  // given.
  const Args cases[] = {
      {"--config=", "localrun"},
      {"localrun", "--config="},
      {"localrun", "--config", ""},
      {"--config", "a.yaml", "localrun", "--config="},
  };
  for (const Args& args : cases) {
    ToolResult result = run(ws_, args);
    EXPECT_TRUE(result.Exit.exitedWith(0)) << shown(args) << ": " << result.Exit.describe() << "\n" << result.Err;
    // A file found by searching is reported with its full path, whereas one named by --config is
    // reported as it was typed.
    EXPECT_THAT(result.Err, HasSubstr("Using config file: " + (ws_ / "home/.ze-local.yaml") + "\n")) << shown(args);
  }
}

// The completion scripts' requests take the persistent --config like any command.
TEST_F(ConfigFlag, IsAcceptedByTheCompletionRequest) {
  // What follows `--` is the word being completed, and --config on either side of __complete is
  // read as a flag of the request. All three cases therefore complete "lo" and give the same
  // answer, closed by the :nofile line. Only stdout is compared, since that is what a script
  // reads.
  const Args cases[] = {
      {"--config", "a.yaml", "__complete", "--", "lo"},
      {"__complete", "--config", "a.yaml", "--", "lo"},
      {"__complete", "--config=a.yaml", "--", "lo"},
  };
  for (const Args& args : cases) {
    ToolResult result = run(ws_, args);
    EXPECT_TRUE(result.Exit.exitedWith(0)) << shown(args) << ": " << result.Exit.describe() << "\n" << result.Err;
    EXPECT_EQ(result.Out, "localbuild\nlocalrun\nlogs\n:nofile\n") << shown(args);
  }
}

// Without a home folder to search, a command that reads the settings stops
// before its work: the error is told once, and the status is 1.
TEST(CommandLine, AMissingHomeEndsTheCommandWithStatus1) {
  TempFolder ws = makeWorkspace();
  // This service exists to leave a trace: if it were started it would write the file `ran`, whose
  // absence is checked after the loops.
  writeScript(ws / "bin/ze-x", "echo ran > ../ran");
  const std::string path = (ws / "bin") + ":/usr/bin:/bin";
  for (const Args& args : {Args{"localrun"}, Args{"localbuild"}, Args{"--config=", "localrun"}}) {
    // Two arguments of env: -uHOME removes the variable and HOME= sets it to nothing. The tool has
    // to treat both as a missing home.
    for (const char* home : {"-uHOME", "HOME="}) {
      // env makes its change just before it executes the tool, so it holds whatever HOME env
      // itself was given. The tool's own arguments follow the path of its binary.
      Args argv = {"env", home, e2e::toolBinary()};
      argv.insert(argv.end(), args.begin(), args.end());
      e2e::RunningTool tool = e2e::startCommand(ws, argv, "", path);
      e2e::ToolExit end = tool.finish();
      EXPECT_TRUE(end.exitedWith(1)) << shown(args) << " " << home << ": " << end.describe();
      EXPECT_EQ(tool.err(), "Error: $HOME is not defined\n") << shown(args) << " " << home;
      EXPECT_EQ(tool.out(), "") << shown(args) << " " << home;
    }
  }
  // One check after the loops covers all six runs, three commands with two forms of HOME, because
  // a trace left by any of them would still be there.
  EXPECT_FALSE(entryExists(ws / "ran")) << "a service was started";
  EXPECT_FALSE(entryExists(ws / "src")) << "localbuild began its work";
}

TEST(CommandLine, ErrorsQuoteTheArgumentAsTyped) {
  // The short -t takes no value, so -t=true is refused, though the long --toggle=true is accepted
  // by the root. In -tt=x the whole cluster is quoted, not the letter at which parsing stopped.
  const std::pair<Args, std::string> cases[] = {
      {{"-t=true"}, "-t=true"},       {{"localbuild", "-t=true"}, "-t=true"},
      {{"-t=1", "localrun"}, "-t=1"}, {{"-h=1"}, "-h=1"},
      {{"-tt=x"}, "-tt=x"},           {{"localrun", "--toggle"}, "--toggle"},
      // Flags in front of a subcommand belong to it, and -t to the root alone.
      {{"-t", "localbuild"}, "-t"},
      {{"localbuild", "-t"}, "-t"},
  };
  TempFolder ws = makeWorkspace();
  for (const auto& [args, quoted] : cases) {
    ToolResult result = run(ws, args);
    EXPECT_TRUE(result.Exit.exitedWith(1)) << shown(args) << ": " << result.Exit.describe();
    // Only the start is compared, because hints may follow the first line.
    // ErrorsSayWhatWouldBeAccepted compares such messages in full.
    EXPECT_THAT(result.Err, StartsWith(fmt::format("The following argument was not expected: {}\n", quoted)))
        << shown(args);
    EXPECT_EQ(result.Out, "") << shown(args);
  }
}

// A refused value or word is told in plain words, with what would be
// accepted or the word most likely meant, and what was typed escaped.
TEST(CommandLine, ErrorsSayWhatWouldBeAccepted) {
  const std::string help = "Run with --help for more information.\n";
  const std::string usage = "Run 'ze-local --help' for usage.\n";
  // Some near misses mark the limits. --job is a prefix of --jobs but is refused with a
  // suggestion, so flags cannot be abbreviated; "localbiuld" gets a suggestion while "build" is
  // too far from any command; 0 and 257 lie just outside the range 1 to 256. In the escape cases a
  // single backslash in the source makes a real control character, and a doubled one the visible
  // text expected back.
  const std::pair<Args, std::string> cases[] = {
      {{"localrun", "--restart", "sometimes"},
       "invalid value \"sometimes\" for --restart: use no, on-failure or always\n" + help},
      {{"localrun", "--restart=2"}, "invalid value \"2\" for --restart: use no, on-failure or always\n" + help},
      {{"localrun", "--color", "blue"}, "invalid value \"blue\" for --color: use auto, always or never\n" + help},
      {{"localrun", "--grace", "5"},
       "invalid duration \"5\" for --grace: use a number and a unit, as in 500ms, 5s, 1.5s, 2m or 1h\n" + help},
      {{"localrun", "--ready-timeout=soon"},
       "invalid duration \"soon\" for --ready-timeout: use a number and a unit, as in 500ms, 5s, 1.5s, 2m or 1h\n" +
           help},
      {{"localrun", "--max-restarts", "-1"},
       "invalid value \"-1\" for --max-restarts: use a whole number, 0 or more\n" + help},
      {{"localbuild", "-j", "0"}, "invalid value \"0\" for --jobs: use a whole number from 1 to 256\n" + help},
      {{"localbuild", "--jobs=257"}, "invalid value \"257\" for --jobs: use a whole number from 1 to 256\n" + help},
      {{"localbuild", "--job", "3"}, "The following argument was not expected: --job\nDid you mean --jobs?\n" + help},
      {{"localrun", "--folow"}, "The following argument was not expected: --folow\nDid you mean --follow?\n" + help},
      {{"localrun", "--zzzzzz"}, "The following argument was not expected: --zzzzzz\n" + help},
      {{"localbiuld"}, "Error: unknown command \"localbiuld\" for \"ze-local\"\nDid you mean \"localbuild\"?\n" + usage},
      {{"build"}, "Error: unknown command \"build\" for \"ze-local\"\n" + usage},
      // Control characters never reach the terminal as they were typed.
      {{"\x1b[31mx"}, "Error: unknown command \"\\x1b[31mx\" for \"ze-local\"\n" + usage},
      {{"localrun", "--grace", "\x1b]52;c;eA==\a"},
       "invalid duration \"\\x1b]52;c;eA==\\a\" for --grace: use a number and a unit, as in 500ms, 5s, 1.5s, 2m or "
       "1h\n" +
           help},
      {{"localrun", "--\x1b[2J"}, "The following argument was not expected: --\\x1b[2J\n" + help},
  };
  TempFolder ws = makeWorkspace();
  for (const auto& [args, expected] : cases) {
    ToolResult result = run(ws, args);
    EXPECT_TRUE(result.Exit.exitedWith(1)) << shown(args) << ": " << result.Exit.describe();
    EXPECT_EQ(result.Err, expected) << shown(args);
    EXPECT_EQ(result.Out, "") << shown(args);
  }
}

// What the parser quotes back from the command line is shown with its
// control characters escaped: a pasted clipboard (OSC 52) or colour sequence
// never reaches the terminal through an error.
TEST(CommandLine, ErrorsEscapeTheControlCharactersTheyQuote) {
  const std::string clipboard = "\x1b]52;c;aGk=\a";
  // A raw string, so \x1b and \a are here the visible characters that the user should see, while
  // the line above holds the real control bytes.
  const std::string shownClipboard = R"(\x1b]52;c;aGk=\a)";
  const std::pair<Args, std::string> cases[] = {
      {{"localrun", "--grace", clipboard}, fmt::format("invalid duration \"{}\" for --grace: ", shownClipboard)},
      {{"localrun", "--ready-timeout=" + clipboard}, shownClipboard},
      {{"\x1b[31mred"}, "Error: unknown command \"\\x1b[31mred\" for \"ze-local\"\n"},
      {{"localrun", "--\x1b[31m"}, "The following argument was not expected: --\\x1b[31m\n"},
      {{"localrun", "--color", "\x1b[31m"}, "invalid value \"\\x1b[31m\" for --color: "},
      {{"localbuild", "-j", "\x1b[31m\r"}, "invalid value \"\\x1b[31m\\r\" for --jobs: "},
      {{"help", "\x1b[31m"}, "Unknown help topic \"\\x1b[31m\"\n"},
  };
  TempFolder ws = makeWorkspace();
  // A substring is enough here, as the endings of such messages are compared elsewhere. What
  // counts is the loop below.
  for (const auto& [args, quoted] : cases) {
    ToolResult result = run(ws, args);
    EXPECT_TRUE(result.Exit.exitedWith(1)) << shown(args) << ": " << result.Exit.describe();
    EXPECT_THAT(result.Err, HasSubstr(quoted)) << shown(args);
    // The whole of stderr is searched, so a raw byte is caught even when the escaped form is
    // printed as well. The newline is not in the list because the messages end their own lines
    // with it.
    for (char control : {'\x1b', '\a', '\r'}) {
      EXPECT_EQ(result.Err.find(control), std::string::npos) << shown(args) << ": " << result.Err;
    }
  }
}

// The root alone, with or without its toggle however written, only prints
// its help; no configuration is loaded.
TEST(CommandLine, RootWithoutACommandPrintsItsHelp) {
  TempFolder ws = makeWorkspace();
  // This config makes the empty stderr below mean something: had the root searched the home folder
  // and loaded it, a "Using config file" line would appear there.
  writeFile(ws / "home/.ze-local.yaml", "server: s\n");
  const std::string rootHelp = run(ws, {"--help"}).Out;
  // Guards the reference: without it, a --help that printed nothing would match cases that print
  // nothing.
  ASSERT_THAT(rootHelp, HasSubstr("Usage: ze-local [OPTIONS] [SUBCOMMAND]"));
  // The short -t appears without a value only, since -t=true is an error. The last case adds an
  // empty --config, which in localrun starts a search of the home folder but here must leave
  // stderr empty.
  const Args cases[] = {{}, {"-t"}, {"--toggle"}, {"--toggle=true"}, {"--config=", "-t"}};
  for (const Args& args : cases) {
    ToolResult result = run(ws, args);
    EXPECT_TRUE(result.Exit.exitedWith(0)) << shown(args) << ": " << result.Exit.describe();
    EXPECT_EQ(result.Out, rootHelp) << shown(args);
    EXPECT_EQ(result.Err, "") << shown(args);
  }
}

TEST(CommandLine, VersionIsTheToolsNameAndTheProjectVersion) {
  TempFolder ws = makeWorkspace();
  ToolResult result = run(ws, {"--version"});
  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  // ZE_LOCAL_VERSION is joined to its neighbours as adjacent string literals, so the build has to
  // define it with its quotes.
  EXPECT_EQ(result.Out, "ze-local " ZE_LOCAL_VERSION "\n");
  EXPECT_EQ(result.Err, "");
}

// Every flag that help lists for a command is explained in its long
// description too, and the root's explains the tool, its configuration and
// an example session.
TEST(CommandLine, LongDescriptionsExplainEveryFlag) {
  const Args commands[] = {{}, {"localbuild"}, {"localrun"}};
  TempFolder ws = makeWorkspace();
  // Each command is copied because --help is appended to it. The name is taken before that, as the
  // messages add --help themselves. The empty first entry stands for the root.
  for (Args command : commands) {
    const std::string name = shown(command);
    command.push_back("--help");
    ToolResult result = run(ws, command);
    ASSERT_TRUE(result.Exit.exitedWith(0)) << name << ": " << result.Exit.describe();
    testing::HelpText help = testing::parseHelp(result.Out);
    // Without this, a change in the help's layout that left parseHelp with no flags would make the
    // loop below pass without checking anything.
    ASSERT_THAT(help.Flags, Not(::testing::IsEmpty())) << name << " --help:\n" << result.Out;
    EXPECT_THAT(help.LongDescription, Not(HasSubstr("A longer description"))) << name;
    // The flags come from the printed help, not from a list kept here, so a newly added flag fails
    // this test until the long description mentions it.
    for (const std::string& flag : help.Flags) {
      EXPECT_TRUE(testing::mentionsFlag(help.LongDescription, flag))
          << "`" << name << " --help` lists " << flag
          << ", but its long description (src/cli/long_descriptions.cc) does not explain it";
    }
  }
  ToolResult root = run(ws, {"--help"});
  std::string description = testing::parseHelp(root.Out).LongDescription;
  // Spot checks on the root's text: the commands, the settings and the prefix of their variables,
  // and a sample session with its prompt.
  for (const char* word : {"localbuild", "localrun", "server", "username", "ZE_LOCAL_", "Example:", "$ ze-local "})
    EXPECT_THAT(description, HasSubstr(word));
}

}  // namespace
}  // namespace ze::cli

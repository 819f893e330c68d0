#include "cli/completion.h"

#include "cli/root.h"

#include "completion_shells.h"
#include "support/files.h"
#include "support/scoped_state.h"
#include "support/temp_folder.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

namespace ze::cli {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Words = std::vector<std::string>;
using ze::testing::TempFolder;
using ze::testing::writeFile;

// ze-local's own command tree, which is all completion sees of it.
struct CommandTree {
  std::shared_ptr<CLI::App> App = makeCommandTree();
  CLI::App& Root = *App;
  CLI::App* Complete = Root.get_subcommand("__complete");
};

struct WordsCase {
  Words Typed;
  Words Candidates;
};

TEST(CompleteWords, FollowsTheCommandTree) {
  const WordsCase cases[] = {
      {{"lo"}, {"localbuild", "localrun", "logs"}},
      {{""}, {"completion", "config", "doctor", "export", "help", "localbuild", "localrun", "logs", "restart", "start", "status", "stop"}},  // never the hidden __complete
      {{}, {"completion", "config", "doctor", "export", "help", "localbuild", "localrun", "logs", "restart", "start", "status", "stop"}},
      {{"__"}, {}},
      {{"Lo"}, {}},
      {{"completion", ""}, {"bash", "fish", "powershell", "zsh"}},
      {{"completion", "z"}, {"zsh"}},
      {{"completion", "bash", ""}, {}},
      {{"localbuild", "--c"}, {"--config"}},
      {{"localbuild", "-"},
       {"--config", "--help", "--jobs", "--report", "--update", "-h", "-j"}},  // --toggle and --version belong to the root alone
      {{"localrun", "--r"}, {"--ready-timeout", "--restart"}},
      {{"localrun", "--m"}, {"--max-restarts"}},
      {{"localbuild", "-j", ""}, {}},                                  // the value of --jobs
      // The choices of a flag that takes one of a few words, in their order.
      {{"localrun", "--restart", ""}, {"no", "on-failure", "always"}},
      {{"localrun", "--restart", "o"}, {"on-failure"}},
      {{"localrun", "--color", ""}, {"auto", "always", "never"}},
      {{"localrun", "--color", "a"}, {"auto", "always"}},
      {{"localrun", "--color", "x"}, {}},
      {{"localbuild", "-j", "2", "-"}, {"--config", "--help", "--report", "--update", "-h"}},  // given once only
      {{"-"}, {"--config", "--help", "--toggle", "--version", "-h", "-t"}},
      {{"--"}, {"--config", "--help", "--toggle", "--version"}},
      {{"--t"}, {"--toggle"}},
      // The value of --config: file names.
      {{"--config", ""}, {}},
      {{"localrun", "--config", "se"}, {}},
      {{"localrun", "--config=se"}, {}},
      {{"--config="}, {}},
      // A value, however written, is not a subcommand and ends with its word.
      {{"--config", "localbuild", "lo"}, {"localbuild", "localrun", "logs"}},
      {{"--config=x", "lo"}, {"localbuild", "localrun", "logs"}},
      // --config may be given again (the last one wins), and a flag like --toggle as often as one likes.
      {{"localbuild", "--config", "x", "-"}, {"--config", "--help", "--jobs", "--report", "--update", "-h", "-j"}},
      {{"localrun", "--grace", "5s", "--color", "never", "--f"}, {"--follow"}},
      {{"-t", "--t"}, {"--toggle"}},
      // Positional arguments stay with their command, and after "--" there are only those.
      {{"localbuild", "src", "--c"}, {"--config"}},
      {{"localbuild", "src", ""}, {}},
      {{"localbuild", "--", "--c"}, {}},
      {{"--unknown", "lo"}, {"localbuild", "localrun", "logs"}},
      // After help: command names from the root down, never files or the hidden __complete.
      {{"help", ""}, {"completion", "config", "doctor", "export", "help", "localbuild", "localrun", "logs", "restart", "start", "status", "stop"}},
      {{"export", ""}, {"compose", "kubernetes", "systemd"}},
      {{"export", "compose", "--n"}, {"--network"}},
      {{"help", "export", "s"}, {"systemd"}},
      {{"help", "lo"}, {"localbuild", "localrun", "logs"}},
      {{"help", "__"}, {}},
      {{"help", "completion", "b"}, {"bash"}},
      {{"help", "localbuild", ""}, {}},
      {{"help", "-"}, {"--config", "--help", "-h"}},
      {{"help", "--config", "x", "c"}, {"completion", "config"}},
      {{"localbuild", "help", ""}, {}},  // a positional argument there, not the help command
  };
  CommandTree tree;
  for (const WordsCase& c : cases) {
    EXPECT_THAT(completeWords(tree.Root, c.Typed), ElementsAreArray(c.Candidates))
        << "typed: " << fmt::format("[{}]", fmt::join(c.Typed, "|"));
  }
}

// A tree with the CLI11 features ze-local's own does not use, so that a
// change to its tree cannot leave completion behind.
TEST(CompleteWords, FollowsCLI11Rules) {
  CLI::App app{"", "tool"};
  app.set_help_flag();
  std::string output;
  std::string secret;
  bool verbose = false;
  bool quiet = false;
  bool fast = false;
  app.add_option("-o,--output", output);
  app.add_flag("-v,--verbose", verbose);
  app.add_option("--secret", secret)->group("");
  app.add_option_group("extra")->add_flag("--quiet", quiet);
  CLI::App* run = app.add_subcommand("run")->alias("go")->ignore_case();
  run->set_help_flag();
  run->add_flag("--fast", fast);
  app.add_subcommand("retired")->disabled();
  app.add_subcommand("internal")->group("");

  const WordsCase cases[] = {
      {{"-"}, {"--output", "--quiet", "--verbose", "-o", "-v"}},  // option groups' flags, not hidden ones
      {{""}, {"run"}},                                            // neither disabled nor hidden commands
      {{"g"}, {}},                                                // aliases are not offered
      {{"go", "--"}, {"--fast"}},                                 // but followed
      {{"RUN", "--"}, {"--fast"}},
      // In a cluster the first flag that takes a value takes the rest of the word, else the next word.
      {{"-vo", ""}, {}},
      {{"-vo", "x", "r"}, {"run"}},
      {{"-vox", "r"}, {"run"}},
      {{"-ov", "r"}, {"run"}},
      {{"-v", "-o", "out", "-"}, {"--quiet", "--verbose", "-v"}},
      {{"--secret", "x", "r"}, {"run"}},
      {{"--quiet", "--output", ""}, {}},
  };
  for (const WordsCase& c : cases) {
    EXPECT_THAT(completeWords(app, c.Typed), ElementsAreArray(c.Candidates))
        << "typed: " << fmt::format("[{}]", fmt::join(c.Typed, "|"));
  }
}

TEST(CompleteWords, OffersTheWorkspacesServicesToTheCommandsThatNameThem) {
  CommandTree tree;
  TempFolder workspace;
  writeFile(workspace.path() + "/bin/ze-mail", "", 0755);
  writeFile(workspace.path() + "/bin/ze-auth", "", 0755);
  writeFile(workspace.path() + "/bin/mail.json", "{}");
  writeFile(workspace.path() + "/bin/Caddyfile", "");
  // From a folder below the workspace too.
  ze::testing::ScopedWorkingDirectory inside(workspace.path() + "/bin");
  const WordsCase cases[] = {
      {{"restart", ""}, {"auth", "mail", "ze-auth", "ze-mail"}},
      {{"stop", "m"}, {"mail"}},
      {{"start", "mail", "ze-"}, {"ze-auth", "ze-mail"}},
      {{"restart", "--"}, {"--config", "--help"}},
      // Not for the other commands, nor as a help topic.
      {{"status", ""}, {}},
      {{"help", "re"}, {"restart"}},
  };
  for (const auto& c : cases) EXPECT_THAT(completeWords(tree.Root, c.Typed), ElementsAreArray(c.Candidates));
  // A service name is expected: no file name may stand there.
  EXPECT_EQ(completionReply(tree.Root, {"stop", "x"}), ":nofile\n");
}

TEST(CompletionReply, EndsWithTheDirective) {
  CommandTree tree;
  EXPECT_EQ(completionReply(tree.Root, {"lo"}), "localbuild\nlocalrun\nlogs\n:nofile\n");
  EXPECT_EQ(completionReply(tree.Root, {"--config", ""}), ":file\n");
  // A flag's choices, and no file name where none matches.
  EXPECT_EQ(completionReply(tree.Root, {"localrun", "--restart", "a"}), "always\n:nofile\n");
  EXPECT_EQ(completionReply(tree.Root, {"localrun", "--restart", "x"}), ":nofile\n");
  // A command name is expected: nothing matches, and no file name may stand there.
  EXPECT_EQ(completionReply(tree.Root, {"help", "x"}), ":nofile\n");
  EXPECT_EQ(completionReply(tree.Root, {"help", "localrun", ""}), ":nofile\n");
  EXPECT_EQ(completionReply(tree.Root, {"help", "completion", ""}), "bash\nfish\npowershell\nzsh\n:nofile\n");
}

TEST(CompleteCommand, TakesEveryWordOfTheRequestVerbatim) {
  const Words requests[] = {
      {"localbuild", "lo"},
      {""},
      {"completion", ""},
      {"-h", "--version", "--config", "x", ""},
      {"--", "-"},
      {"__complete", "--toggle=1", "-t"},
  };
  for (const Words& words : requests) {
    CommandTree tree;
    Words args = {"__complete", "--"};
    args.insert(args.end(), words.begin(), words.end());
    std::reverse(args.begin(), args.end());  // CLI11 takes the last word first
    ASSERT_NO_THROW(tree.Root.parse(args)) << fmt::format("[{}]", fmt::join(words, "|"));
    EXPECT_TRUE(tree.Root.got_subcommand(tree.Complete));
    EXPECT_THAT(completionRequestWords(*tree.Complete), ElementsAreArray(words));
  }
}

TEST(CompletionScript, NamesTheProgramItIsFor) {
  for (std::string_view shell : completionShells) {
    std::string script = completionScript(shell, "other-tool");
    EXPECT_THAT(script, HasSubstr("other-tool")) << shell;
    EXPECT_THAT(script, Not(HasSubstr("ze-local"))) << shell;
    EXPECT_THAT(script, Not(HasSubstr("@PROGRAM@"))) << shell;
    EXPECT_THAT(script, Not(HasSubstr("@FUNCTION@"))) << shell;
  }
  EXPECT_THAT(completionScript("tcsh", "ze-local"), IsEmpty());
}

// The scripts in the real shells, against a stand-in for ze-local that notes
// the request it gets and gives a prepared answer. This pins down what each
// script sends and what it makes of each kind of answer.
using shells::Shell;

struct ScriptCase {
  std::string Line;  // typed up to the cursor
  std::string Answer;
  Words Request;  // the words after "__complete --"
  Words Offered;
  std::optional<Words> FishOffers = std::nullopt;  // when fish differs
};

const ScriptCase scriptCases[] = {
    {"ze-local lo", "localbuild\nlocalrun\nlogs\n:nofile\n", {"lo"}, {"localbuild", "localrun", "logs"}},
    {"ze-local completion ", "bash\nzsh\n:nofile\n", {"completion", ""}, {"bash", "zsh"}},
    {"ze-local localbuild --c", "--config\n:nofile\n", {"localbuild", "--c"}, {"--config"}},
    {"ze-local --config se", ":file\n", {"--config", "se"}, {"settings.yaml"}},
    {"ze-local --config ", ":file\n", {"--config", ""}, {"other.txt", "settings.yaml"}},
    {"ze-local localrun --config=se", ":file\n", {"localrun", "--config=se"}, {"settings.yaml"},
     Words{"--config=settings.yaml"}},
    // No directive: the program failed or does not know the request.
    {"ze-local x", "Error: unknown command \"x\"\n", {"x"}, {}},
    {"ze-local x", "", {"x"}, {}},
};

constexpr std::string_view standInProgram = R"(#!/bin/sh
here=$(dirname "$0")
for word in "$@"; do printf '[%s]\n' "$word"; done > "$here/request"
cat "$here/answer"
)";

std::string loadCommand(Shell shell, const std::string& scriptFile) {
  switch (shell) {
    case Shell::powershell:
      return fmt::format(". '{}'", scriptFile);
    default:
      return fmt::format("source {}", shells::shellQuoted(scriptFile));
  }
}

// PowerShell runs only files named *.ps1.
std::string scriptFileName(Shell shell) { return shell == Shell::powershell ? "script.ps1" : "script"; }

std::string scriptShell(Shell shell) { return shell == Shell::bashWithBashCompletion ? "bash" : std::string(shellName(shell)); }

class CompletionScriptInShell : public ::testing::TestWithParam<Shell> {};

TEST_P(CompletionScriptInShell, SendsTheTypedWordsAndOffersTheAnswer) {
  Shell shell = GetParam();
  if (!shells::interpreterFor(shell)) GTEST_SKIP() << shellName(shell) << " is not installed";

  TempFolder scratch;
  std::string script = writeFile(scratch / scriptFileName(shell), completionScript(scriptShell(shell), "ze-local"));
  writeFile(scratch / "bin/ze-local", standInProgram, 0755);
  writeFile(scratch / "work/settings.yaml", "");
  writeFile(scratch / "work/other.txt", "");

  for (const ScriptCase& c : scriptCases) {
    // PowerShell completes paths its own way when told to.
    if (shell == Shell::powershell && c.Answer == ":file\n") continue;
    SCOPED_TRACE(fmt::format("{}: typed \"{}\"", shellName(shell), c.Line));
    writeFile(scratch / "bin/answer", c.Answer);
    writeFile(scratch / "bin/request", "");

    shells::CompletionRun run =
        shells::complete(shell, loadCommand(shell, script), c.Line, scratch / "work", scratch / "bin");
    EXPECT_EQ(run.Status, 0) << run.Errors;
    Words request = {"__complete", "--"};
    request.insert(request.end(), c.Request.begin(), c.Request.end());
    std::string expectedRequest;
    for (const std::string& word : request) expectedRequest += fmt::format("[{}]\n", word);
    std::ifstream requestFile(scratch / "bin/request");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(requestFile), {}), expectedRequest);
    const Words& offered = shell == Shell::fish && c.FishOffers ? *c.FishOffers : c.Offered;
    EXPECT_THAT(run.Candidates, ElementsAreArray(offered)) << run.Errors;
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionScriptInShell,
                         ::testing::ValuesIn(shells::everyShell),
                         [](const auto& info) { return shells::testName(info.param); });

class CompletionScriptSyntax : public ::testing::TestWithParam<Shell> {};

TEST_P(CompletionScriptSyntax, IsAcceptedByTheShell) {
  Shell shell = GetParam();
  if (!shells::interpreterFor(shell)) GTEST_SKIP() << shellName(shell) << " is not installed";
  TempFolder scratch;
  auto script = writeFile(scratch / scriptFileName(shell), completionScript(shellName(shell), "ze-local"));
  EXPECT_EQ(shells::syntaxErrors(shell, script), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionScriptSyntax,
                         ::testing::Values(Shell::bash, Shell::zsh, Shell::fish, Shell::powershell),
                         [](const auto& info) { return std::string(shellName(info.param)); });

}  // namespace
}  // namespace ze::cli

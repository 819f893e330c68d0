// Completion end to end: each shell loads the script the built ze-local
// prints and completes against the same binary's command tree.
#include "completion_shells.h"
#include "support/files.h"
#include "support/temp_folder.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

namespace ze::cli {
namespace {

using shells::Shell;
using ::testing::ElementsAreArray;
using ze::testing::TempFolder;
using ze::testing::writeFile;
using Words = std::vector<std::string>;

// The path is fixed at build time. complete() puts its folder first in PATH, so that the
// `ze-local` which a script calls is this binary and not an installed one.
const std::filesystem::path binary = ZE_LOCAL_BINARY;

// Offered must be in sorted order, because complete() sorts what the shell printed. The order is
// by character: '-' comes before the letters, so "--version" stands before "-h".
struct TypedCase {
  std::string Line;  // typed up to the cursor
  Words Offered;
  std::optional<Words> FishOffers = std::nullopt;  // when fish differs
};

// FishOffers is needed where the word holds a "=". For `--config=se` bash and zsh complete the
// part after it and offer settings.yaml, while fish replaces the whole word and offers
// --config=settings.yaml.
const TypedCase typedCases[] = {
    {"ze-local lo", {"localbuild", "localrun", "logs"}},
    {"ze-local ", {"completion", "config", "doctor", "export", "help", "localbuild", "localrun", "logs", "restart", "start", "status", "stop"}},
    {"ze-local completion ", {"bash", "fish", "powershell", "zsh"}},
    {"ze-local localbuild --c", {"--config"}},
    {"ze-local localbuild --j", {"--jobs"}},
    {"ze-local localbuild -", {"--config", "--help", "--jobs", "--report", "--update", "-h", "-j"}},
    {"ze-local -", {"--config", "--help", "--toggle", "--version", "-h", "-t"}},
    {"ze-local localrun -",
     {"--color", "--config", "--follow", "--grace", "--help", "--logs", "--max-restarts", "--ready-timeout",
      "--restart", "--summary", "--watch", "-f", "-h"}},
    {"ze-local localrun --config se", {"settings.yaml"}},
    {"ze-local --config=se", {"settings.yaml"}, Words{"--config=settings.yaml"}},
    {"ze-local help ", {"completion", "config", "doctor", "export", "help", "localbuild", "localrun", "logs", "restart", "start", "status", "stop"}},
    {"ze-local help completion z", {"zsh"}},
    {"ze-local help localrun ", {}},  // no file names where a command name goes
    {"ze-local --config settings.yaml help lo", {"localbuild", "localrun", "logs"}},
    // Service names from bin/, whole or without their prefix; no file names.
    {"ze-local logs ", {"auth", "mail", "ze-auth", "ze-mail"}},
    {"ze-local logs ma", {"mail"}},
    {"ze-local logs ze-mail ze-a", {"ze-auth"}},
    {"ze-local logs x", {}},
};

// The line a user would put in the shell's startup file. Both kinds of bash load the same script;
// they differ in whether bashDriver sources bash-completion first. PowerShell needs Out-String
// because it receives a program's output as separate lines, and Invoke-Expression has to evaluate
// them as one text.
std::string loadCommand(Shell shell) {
  switch (shell) {
    case Shell::bash:
    case Shell::bashWithBashCompletion:
      return "source <(ze-local completion bash)";
    case Shell::zsh:
      return "source <(ze-local completion zsh)";
    case Shell::fish:
      return "ze-local completion fish | source";
    case Shell::powershell:
      return "ze-local completion powershell | Out-String | Invoke-Expression";
  }
  return {};
}

class CompletionEndToEnd : public ::testing::TestWithParam<Shell> {};

TEST_P(CompletionEndToEnd, OffersWhatTheCommandTreeAccepts) {
  Shell shell = GetParam();
  // complete() throws for a shell that is not installed, so this has to come first for the test to
  // be skipped rather than failed.
  if (!shells::interpreterFor(shell)) GTEST_SKIP() << shellName(shell) << " is not installed";
  TempFolder work;
  // Each file is either a candidate or a trap. settings.yaml matches "se" and other.txt does not;
  // in bin the two ze- names are services, while auth.json lacks the prefix and must not be
  // offered for `logs`.
  writeFile(work / "settings.yaml", "");
  writeFile(work / "other.txt", "");
  writeFile(work / "bin/ze-auth", "");
  writeFile(work / "bin/ze-mail", "");
  writeFile(work / "bin/auth.json", "");

  for (const TypedCase& c : typedCases) {
    // PowerShell completes paths its own way.
    if (shell == Shell::powershell && c.Line.find("--config") != std::string::npos) continue;
    SCOPED_TRACE(fmt::format("{}: typed \"{}\"", shellName(shell), c.Line));
    shells::CompletionRun run = shells::complete(shell, loadCommand(shell), c.Line, work.path(), binary.parent_path());
    EXPECT_EQ(run.Status, 0) << run.Errors;
    // An unset FishOffers means that fish agrees with the others. A set but empty list would mean
    // that fish offers nothing.
    const Words& offered = shell == Shell::fish && c.FishOffers ? *c.FishOffers : c.Offered;
    // Order and number both count, so a candidate offered twice fails.
    EXPECT_THAT(run.Candidates, ElementsAreArray(offered)) << run.Errors;
  }
}

// The names go through testName because GoogleTest accepts only letters, digits and underscores in
// the name of a parameter.
INSTANTIATE_TEST_SUITE_P(Shells, CompletionEndToEnd,
                         ::testing::ValuesIn(shells::everyShell),
                         [](const auto& info) { return shells::testName(info.param); });

// The request the scripts make, answered by the binary itself.
TEST(CompletionEndToEnd, AnswersACompletionRequest) {
  struct Case {
    Words Request;
    std::string Answer;
  };
  // The last line of an answer tells the script how to go on: :file asks for file names, as after
  // --config, and :nofile rules them out. In the request "-h" comes after `--`, so it is a word to
  // complete and does not print the help.
  const Case cases[] = {
      {{"localbuild", "--c"}, "--config\n:nofile\n"},
      {{""}, "completion\nconfig\ndoctor\nexport\nhelp\nlocalbuild\nlocalrun\nlogs\nrestart\nstart\nstatus\nstop\n:nofile\n"},
      {{"--config", ""}, ":file\n"},
      {{"-h"}, "-h\n:nofile\n"},
      {{"help", "l"}, "localbuild\nlocalrun\nlogs\n:nofile\n"},
  };
  // An empty home keeps the settings of whoever runs the tests out of the answers.
  TempFolder home;
  for (const Case& c : cases) {
    std::string command =
        fmt::format("HOME={} {} __complete --", shells::shellQuoted(home.path()), shells::shellQuoted(binary.string()));
    // Quoting keeps an empty word as '' on the command line. Unquoted it would vanish, and the
    // request for every command would have no word to complete.
    for (const std::string& word : c.Request) command += " " + shells::shellQuoted(word);
    shells::CommandRun run = shells::runCommand(command);
    EXPECT_EQ(run.Status, 0) << command << "\n" << run.Err;
    EXPECT_EQ(run.Out, c.Answer) << command << "\n" << run.Err;
  }
}

}  // namespace
}  // namespace ze::cli

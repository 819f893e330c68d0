// The man page: clean for the formatters, and naming every flag that the
// built tool's help lists, in the place of the page that documents it.
#include "help_text.h"

#include "e2e/tool_runner.h"
#include "support/shell_command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string_view>

namespace ze::cli {
namespace {

using e2e::makeWorkspace;
using e2e::runTool;
using e2e::TempFolder;
using e2e::ToolOptions;
using e2e::ToolResult;
using ze::testing::haveProgram;
using ze::testing::makeFolder;
using ze::testing::readFile;
using ze::testing::writeFile;
using ze::testing::writeScript;
using Args = std::vector<std::string>;

// The page as installed (version filled in), and the file that is edited.
const std::string manPage = ZE_MAN_PAGE;
constexpr std::string_view manPageSource = "doc/ze-local.1.in";

// The page's text with roff's escapes for the dash, quotes and fonts
// undone, cut into its sections (.SH) and subsections (.SS), by title.
std::map<std::string, std::string> manSections() {
  std::ifstream in(manPage);
  std::map<std::string, std::string> sections;
  std::string* current = &sections[""];
  static const std::regex fonts(R"(\\f(\[[A-Z]*\]|[BIRP]))");
  for (std::string line; std::getline(in, line);) {
    line = std::regex_replace(line, fonts, "");
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    line = std::regex_replace(line, std::regex(R"(\\\((lq|rq))"), "\"");
    if (line.starts_with(".SH ") || line.starts_with(".SS ")) {
      std::string title = line.substr(4);
      if (title.size() > 1 && title.front() == '"') title = title.substr(1, title.size() - 2);
      current = &sections[title];
      continue;
    }
    *current += line + "\n";
  }
  return sections;
}

struct CommandHelp {
  Args Path;  // after "ze-local"
  testing::HelpText Help;
};

// Every command that help shows, from the root down, with its help.
void collectHelp(const TempFolder& ws, const Args& path, std::vector<CommandHelp>& commands) {
  ToolOptions options;
  options.Args = path;
  options.Args.push_back("--help");
  ToolResult result = runTool(ws, options);
  ASSERT_TRUE(result.Exit.exitedWith(0)) << fmt::format("ze-local {} --help", fmt::join(path, " "));
  commands.push_back({path, testing::parseHelp(result.Out)});
  for (const std::string& sub : commands.back().Help.Subcommands) {
    Args subPath = path;
    subPath.push_back(sub);
    collectHelp(ws, subPath, commands);
  }
}

// A flag of the root is documented under OPTIONS; one of a command in that
// command's subsection of COMMANDS (a shell's command in its parent's).
TEST(ManPage, NamesEveryFlagThatHelpLists) {
  std::map<std::string, std::string> sections = manSections();
  ASSERT_TRUE(sections.contains("OPTIONS")) << manPage << " has no OPTIONS section";
  TempFolder ws = makeWorkspace();
  std::vector<CommandHelp> commands;
  collectHelp(ws, {}, commands);
  ASSERT_GT(commands.size(), 3u);
  for (const CommandHelp& command : commands) {
    const std::string title = command.Path.empty() ? "OPTIONS" : command.Path.front();
    const std::string where = command.Path.empty() ? "its OPTIONS section" : fmt::format("\".SS {}\"", title);
    const std::string shown =
        fmt::format("ze-local {}{}--help", fmt::join(command.Path, " "), command.Path.empty() ? "" : " ");
    ASSERT_TRUE(sections.contains(title)) << manPageSource << " has no " << where << " for `" << shown << "`";
    for (const std::string& flag : command.Help.Flags) {
      EXPECT_TRUE(testing::mentionsFlag(sections[title], flag))
          << "`" << shown << "` lists " << flag << ", but the man page " << manPageSource << " does not name it under "
          << where << ": document " << flag << " there";
    }
  }
}

// The synopsis shows every flag that some command's help lists.
TEST(ManPage, SynopsisShowsEveryFlagThatHelpLists) {
  std::map<std::string, std::string> sections = manSections();
  TempFolder ws = makeWorkspace();
  std::vector<CommandHelp> commands;
  collectHelp(ws, {}, commands);
  for (const CommandHelp& command : commands)
    for (const std::string& flag : command.Help.Flags)
      EXPECT_TRUE(testing::mentionsFlag(sections["SYNOPSIS"], flag))
          << fmt::format("ze-local {} --help", fmt::join(command.Path, " ")) << " lists " << flag
          << ", but the SYNOPSIS of " << manPageSource << " does not";
}

TEST(ManPage, HasTheSectionsOfAManualPage) {
  std::map<std::string, std::string> sections = manSections();
  for (const char* title : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "localbuild", "localrun",
                            "CONFIGURATION", "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES"})
    EXPECT_TRUE(sections.contains(title)) << manPageSource << " lacks " << title;
  EXPECT_THAT(sections["NAME"], ::testing::StartsWith("ze-local - "));
  EXPECT_THAT(sections[""], ::testing::HasSubstr(".TH ZE-LOCAL 1 "));
  EXPECT_THAT(sections[""], ::testing::HasSubstr("\"ze-local " ZE_LOCAL_VERSION "\""));
}

struct Checker {
  std::string Program;
  std::string Command;  // the page's path follows
};

class ManPageLint : public ::testing::TestWithParam<Checker> {};

// Both formatters read the page without a single warning or style note.
TEST_P(ManPageLint, ReportsNothing) {
  const Checker& checker = GetParam();
  if (!haveProgram(checker.Program)) GTEST_SKIP() << checker.Program << " is not installed";
  std::string command = fmt::format("{} '{}' 2>&1", checker.Command, manPage);
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string report;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) report.append(buffer, n);
  int status = ::pclose(pipe);
  EXPECT_EQ(report, "") << command;
  EXPECT_EQ(status, 0) << command;
}

INSTANTIATE_TEST_SUITE_P(Formatters, ManPageLint,
                         ::testing::Values(Checker{"mandoc", "mandoc -T lint -W style"},
                                           Checker{"groff", "groff -man -ww -z"}),
                         [](const auto& info) { return info.param.Program; });

}  // namespace
}  // namespace ze::cli

#include "cli/root.h"

#include "builder/localbuild.h"
#include "cli/completion.h"
#include "cli/config.h"
#include "os/console.h"
#include "supervisor/localrun.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <sstream>

namespace ze::cli {

namespace {

constexpr const char* toolName = "ze-local";
constexpr const char* commandLongDescription =
    "A longer description that spans multiple lines and likely contains\n"
    "examples and usage of using your command. For example:\n\n"
    "ze-local is a CLI tool that puts together and runs a local installation\n"
    "of the platform from its source repositories.";

// The command objects and the flags' values of one run.
struct CommandTree {
  CLI::App root{"A brief description of your application", toolName};
  std::string cfgFile;
  bool toggle = false;
  std::vector<std::string> ignoredArgs;
  std::string helpTopic;
  CLI::App* completion = nullptr;
  CLI::App* help = nullptr;
  CLI::App* localbuild = nullptr;
  CLI::App* localrun = nullptr;
  CLI::App* complete = nullptr;  // the hidden command the completion scripts call

  CommandTree() {
    root.set_help_flag("-h,--help", "help for ze-local");
    root.set_version_flag("--version", ZE_LOCAL_VERSION);
    addConfigFlag(root);
    root.add_flag("-t,--toggle", toggle, "Help message for toggle");
    root.require_subcommand(0, 1);

    // Added in name order: help lists subcommands in the order they were added.
    completion = addSubcommand(root, "completion", "Generate the autocompletion script for the specified shell");
    completion->require_subcommand(0, 1);
    for (std::string_view shell : completionShells)
      addSubcommand(*completion, shell, fmt::format("Generate the autocompletion script for {}", shell));
    help = addSubcommand(root, "help", "Help about any command");
    help->add_option("command", helpTopic, "the command to show help for");
    localbuild = addSubcommand(root, "localbuild", "A brief description of your command");
    localbuild->footer(commandLongDescription);
    localbuild->add_option("args", ignoredArgs, "ignored");
    localrun = addSubcommand(root, "localrun", "A brief description of your command");
    localrun->footer(commandLongDescription);
    localrun->add_option("args", ignoredArgs, "ignored");
    complete = &addCompleteCommand(root);
    // Set last: subcommands added after it would inherit it.
    root.footer(commandLongDescription);
  }

  void addConfigFlag(CLI::App& command) {
    command.add_option("--config", cfgFile, "config file (default is $HOME/.ze-local.yaml)");
  }

  CLI::App* addSubcommand(CLI::App& parent, std::string_view name, const std::string& description) {
    CLI::App* command = parent.add_subcommand(std::string(name), description);
    command->set_help_flag("-h,--help", fmt::format("help for {}", name));
    addConfigFlag(*command);
    return command;
  }

  CLI::App* findSubcommand(const std::string& name) {
    for (CLI::App* command : root.get_subcommands(nullptr))
      if (command->get_name() == name) return command;
    return nullptr;
  }
};

bool takesValue(const std::string& flag) { return flag == "--config"; }

// Flags written in front of a subcommand belong to that subcommand, so the
// subcommand's name is moved ahead of them: `ze-local -t localbuild` is then
// parsed as `localbuild -t` and fails, as `-t` belongs to the root alone.
// Gives the name of an unknown command when the first positional word is not
// a subcommand.
std::optional<std::string> putSubcommandFirst(CommandTree& tree, std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    if (word.size() > 1 && word[0] == '-') {
      if (takesValue(word)) ++i;
      continue;
    }
    if (!tree.findSubcommand(word)) return word;
    std::rotate(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i),
                args.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return std::nullopt;
  }
  return std::nullopt;
}

int commandLineError(const std::string& message) {
  console::writeErr(fmt::format("Error: {}\nRun '{} --help' for usage.\n", message, toolName));
  return 1;
}

// Help, version and parse errors, as the parser words them. Help and the
// version go to standard output with status 0, errors to standard error with 1.
int reportParseOutcome(CommandTree& tree, const CLI::ParseError& e) {
  std::ostringstream out;
  std::ostringstream err;
  int code = tree.root.exit(e, out, err);
  console::writeOut(out.str());
  console::writeErr(err.str());
  return code == 0 ? 0 : 1;
}

int runHelp(CommandTree& tree) {
  if (tree.helpTopic.empty()) {
    console::writeOut(tree.root.help());
    return 0;
  }
  CLI::App* topic = tree.findSubcommand(tree.helpTopic);
  if (!topic || topic == tree.complete) {
    console::writeErr(fmt::format("Unknown help topic \"{}\"\n", tree.helpTopic));
    console::writeOut(tree.root.help());
    return 1;
  }
  console::writeOut(topic->help(toolName));
  return 0;
}

int runCompletion(CommandTree& tree) {
  auto shells = tree.completion->get_subcommands();
  console::writeOut(completionScript(shells.front()->get_name(), toolName));
  return 0;
}

int runComplete(CommandTree& tree) {
  console::writeOut(completionReply(tree.root, completionRequestWords(*tree.complete)));
  return 0;
}

// The action of the one subcommand given, after the configuration is loaded.
int runAction(CommandTree& tree, CLI::App* command) {
  auto settings = initConfig(tree.cfgFile);
  if (!settings) return 1;
  if (command == tree.localbuild)
    builder::localbuild({.server = settings->getString("server"), .username = settings->getString("username", "core")});
  if (command == tree.localrun) supervisor::localrun();
  if (command == tree.help) return runHelp(tree);
  if (command == tree.completion) return runCompletion(tree);
  if (command == tree.complete) return runComplete(tree);
  return 0;
}

}  // namespace

int Execute(int argc, char** argv) {
  CommandTree tree;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto unknown = putSubcommandFirst(tree, args))
    return commandLineError(fmt::format("unknown command \"{}\" for \"{}\"", *unknown, toolName));

  std::reverse(args.begin(), args.end());  // CLI11 takes the words last first
  try {
    tree.root.parse(args);
  } catch (const CLI::ParseError& e) {
    return reportParseOutcome(tree, e);
  }

  auto chosen = tree.root.get_subcommands();
  if (chosen.empty()) {
    console::writeOut(tree.root.help());
    return 0;
  }
  CLI::App* command = chosen.front();
  // Without a shell, `completion` only explains itself.
  if (command == tree.completion && tree.completion->get_subcommands().empty()) {
    console::writeOut(tree.completion->help(toolName));
    return 0;
  }
  return runAction(tree, command);
}

}  // namespace ze::cli

#include "cli/root.h"

#include "builder/localbuild.h"
#include "cli/byte_size.h"
#include "cli/completion.h"
#include "cli/config.h"
#include "cli/long_descriptions.h"
#include "os/console.h"
#include "os/duration_text.h"
#include "os/logger.h"
#include "supervisor/localrun.h"

#include <CLI/CLI.hpp>

#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string_view>

namespace ze::cli {

namespace {

constexpr std::string_view toolName = "ze-local";
constexpr std::string_view captureMemoryKey = "capture_memory";
constexpr std::string_view updateKey = "update";
// More jobs than this is a typo, not a machine.
constexpr unsigned maxJobs = 256;

// The command objects and the flags' values of one run.
struct CommandTree {
  CLI::App Root{"A brief description of your application", std::string(toolName)};
  std::string CfgFile;
  bool Toggle = false;
  unsigned Jobs = 1;
  bool Update = false;
  CLI::Option* UpdateFlag = nullptr;
  std::string ReportFile;
  std::vector<std::string> IgnoredArgs;
  std::vector<std::string> HelpTopic;  // a path of command names
  CLI::App* Completion = nullptr;
  CLI::App* Help = nullptr;
  CLI::App* Localbuild = nullptr;
  CLI::App* Localrun = nullptr;
  CLI::App* Complete = nullptr;  // the hidden command the completion scripts call
  supervisor::LocalrunOptions LocalrunOptions;

  CommandTree() {
    Root.set_help_flag("-h,--help", "help for ze-local");
    Root.set_version_flag("--version", fmt::format("{} {}", toolName, ZE_LOCAL_VERSION));
    addConfigFlag(Root);
    Root.add_flag("-t,--toggle", Toggle, "Help message for toggle");
    Root.require_subcommand(0, 1);

    // Added in name order: help lists subcommands in the order they were added.
    Completion = addSubcommand(Root, "completion", "Generate the autocompletion script for the specified shell");
    Completion->require_subcommand(0, 1);
    for (std::string_view shell : completionShells)
      addSubcommand(*Completion, shell, fmt::format("Generate the autocompletion script for {}", shell));
    Help = addSubcommand(Root, "help", "Help about any command");
    Help->add_option("command", HelpTopic, "the command to show help for");
    Localbuild = addSubcommand(Root, "localbuild", "A brief description of your command");
    Localbuild->footer(std::string(localbuildLongDescription));
    Localbuild
        ->add_option("-j,--jobs", Jobs, "clone, then build, up to N repositories at once (output stays in list order)")
        ->type_name("N")
        ->default_val(1)
        ->check(CLI::Range(1u, maxJobs));
    UpdateFlag = Localbuild->add_flag("--update", Update,
                         "keep src/ and bin/: fetch the clones, build only what changed, keep every port");
    Localbuild->add_option("--report", ReportFile, "write a JSON account of the run to FILE")->type_name("FILE");
    Localbuild->add_option("args", IgnoredArgs, "ignored");
    Localrun = addSubcommand(Root, "localrun", "A brief description of your command");
    Localrun->footer(std::string(localrunLongDescription));
    Localrun->add_option("args", IgnoredArgs, "ignored");
    addLocalrunFlags(*Localrun);
    // --config is persistent, so the completion scripts' requests take it too.
    Complete = &addCompleteCommand(Root);
    addConfigFlag(*Complete);
    // Set last: subcommands added after it would inherit it.
    Root.footer(std::string(rootLongDescription));
  }

  // Given more than once, before or after the subcommand, the last one wins.
  void addConfigFlag(CLI::App& command) {
    command.add_option("--config", CfgFile, "config file (default is $HOME/.ze-local.yaml)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  // A flag whose value is a duration ("5s", "500ms"), refused as CLI11
  // refuses any other invalid value.
  static CLI::Option* addDurationOption(CLI::App& command, const std::string& name, std::chrono::milliseconds& target,
                                        const std::string& description) {
    return command
        .add_option_function<std::string>(
            name,
            [name, &target](const std::string& text) {
              auto duration = os::parseDuration(text);
              if (!duration) throw CLI::ValidationError(name, duration.error().message());
              target = *duration;
            },
            description)
        ->option_text("DURATION");
  }

  void addLocalrunFlags(CLI::App& command) {
    command.add_flag("-f,--follow", LocalrunOptions.Follow,
                     "show each service's output live, as \"NAME | line\" on standard output; the end line of "
                     "a failed service then names it (\"Process finished with error: NAME: exit status 1\")");
    const std::map<std::string, supervisor::ColourChoice> colours = {{"auto", supervisor::ColourChoice::automatic},
                                                                     {"always", supervisor::ColourChoice::always},
                                                                     {"never", supervisor::ColourChoice::never}};
    command
        .add_option(
            "--color", LocalrunOptions.Colour,
            "colour the names in --follow: auto (the default: on a terminal, unless NO_COLOR is set), always or never")
        ->transform(CLI::CheckedTransformer(colours))
        ->option_text("WHEN")
        ->default_str("auto");
    addDurationOption(command, "--grace", LocalrunOptions.Grace,
                      "on SIGINT or SIGTERM, send SIGTERM and wait this long (5s, 500ms) before killing; 0, the "
                      "default, kills at once")
        ->default_str("0");
    addDurationOption(command, "--ready-timeout", LocalrunOptions.ReadyTimeout,
                      "with --follow, how long to wait for each service with a port in bin/SHORT.json to accept "
                      "connections on 127.0.0.1 before the proxy's routes are shown (default 60s)");
    const std::map<std::string, supervisor::RestartPolicy> policies = {
        {"no", supervisor::RestartPolicy::no},
        {"on-failure", supervisor::RestartPolicy::onFailure},
        {"always", supervisor::RestartPolicy::always}};
    command
        .add_option(
            "--restart", LocalrunOptions.Restart,
            "start a service that ended again: no (the default), on-failure or always; after 1s, doubling to 30s")
        ->transform(CLI::CheckedTransformer(policies))
        ->option_text("WHEN")
        ->default_str("no");
    command
        .add_option("--max-restarts", LocalrunOptions.MaxRestarts,
                    "restarts per service at most, with --restart (default 5)")
        ->check(CLI::NonNegativeNumber)
        ->option_text("N")
        ->default_str("5");
    command.add_flag("--summary", LocalrunOptions.Summary,
                     "at the end, a table on standard error of how each service ended: PID, exit status, signal or "
                     "\"killed by the stop pass\", uptime, restarts and bytes dropped (always with --follow)");
  }

  CLI::App* addSubcommand(CLI::App& parent, std::string_view name, const std::string& description) {
    CLI::App* command = parent.add_subcommand(std::string(name), description);
    command->set_help_flag("-h,--help", fmt::format("help for {}", name));
    addConfigFlag(*command);
    return command;
  }

  CLI::App* findSubcommand(const std::string& name) {
    for (CLI::App* command : Root.get_subcommands(nullptr))
      if (command->get_name() == name) return command;
    return nullptr;
  }
};

// Whether `flag` ("--config", "-j") names an option that takes a value, on
// the root or any subcommand.
bool takesValue(const CommandTree& tree, const std::string& flag) {
  auto takes = [&](const CLI::App& command) {
    const CLI::Option* option = command.get_option_no_throw(flag);
    return option != nullptr && option->nonpositional() && option->get_items_expected_max() > 0;
  };
  if (takes(tree.Root)) return true;
  auto subcommands = tree.Root.get_subcommands(nullptr);
  return std::any_of(subcommands.begin(), subcommands.end(), [&](const CLI::App* c) { return takes(*c); });
}

// Splits `--name=value` and `-n=value` into the flag and its value when the
// flag takes one, so that an empty value (`--config=`) is a value like any
// other. Any other one-dash word with "=" would reach CLI11 mangled (`-t=true`
// turns into `-=true`), so it is refused here, as it was typed.
std::vector<std::string> splitFlagValues(const CommandTree& tree, const std::vector<std::string>& args) {
  std::vector<std::string> split;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      split.insert(split.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    size_t equals = word.find('=');
    bool isFlag = word.size() > 1 && word[0] == '-';
    if (!isFlag || equals == std::string::npos) {
      split.push_back(word);
      // The next word is this flag's value, whatever it looks like.
      if (isFlag && takesValue(tree, word) && i + 1 < args.size()) split.push_back(args[++i]);
      continue;
    }
    std::string flag = word.substr(0, equals);
    bool isLong = word.starts_with("--");
    if (takesValue(tree, flag) && (isLong || flag.size() == 2)) {
      split.push_back(flag);
      split.push_back(word.substr(equals + 1));
    } else if (!isLong) {
      throw CLI::ExtrasError(std::vector<std::string>{word});
    } else {
      split.push_back(word);
    }
  }
  return split;
}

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
      if (takesValue(tree, word)) ++i;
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
  os::console::writeErr(fmt::format("Error: {}\nRun '{} --help' for usage.\n", message, toolName));
  return 1;
}

// Help, version and parse errors, as the parser words them. Help and the
// version go to standard output with status 0, errors to standard error with 1.
int reportParseOutcome(CommandTree& tree, const CLI::ParseError& e) {
  std::ostringstream out;
  std::ostringstream err;
  int code = tree.Root.exit(e, out, err);
  os::console::writeOut(out.str());
  os::console::writeErr(err.str());
  return code == 0 ? 0 : 1;
}

// The help of `command` itself. CLI11's App::help would show the help of a
// subcommand chosen on this command line instead (`help` for `ze-local help`).
std::string helpOf(const CLI::App& command, const std::string& path) {
  return command.get_formatter()->make_help(&command, path, CLI::AppFormatMode::Normal);
}

const CLI::App* visibleSubcommand(const CLI::App& command, const std::string& name) {
  for (const CLI::App* sub : command.get_subcommands(nullptr))
    if (sub->get_name() == name && !sub->get_group().empty()) return sub;
  return nullptr;
}

// `help` with no topic is the root's help; `help completion bash` follows
// the names from the root down.
int runHelp(CommandTree& tree) {
  const CLI::App* topic = &tree.Root;
  std::string path(toolName);
  for (const std::string& name : tree.HelpTopic) {
    topic = visibleSubcommand(*topic, name);
    if (topic == nullptr) {
      os::console::writeErr(fmt::format("Unknown help topic \"{}\"\n", fmt::join(tree.HelpTopic, " ")));
      os::console::writeOut(helpOf(tree.Root, std::string(toolName)));
      return 1;
    }
    path += " " + name;
  }
  os::console::writeOut(helpOf(*topic, path));
  return 0;
}

int runCompletion(CommandTree& tree) {
  auto shells = tree.Completion->get_subcommands();
  os::console::writeOut(completionScript(shells.front()->get_name(), toolName));
  return 0;
}

int runComplete(CommandTree& tree) {
  os::console::writeOut(completionReply(tree.Root, completionRequestWords(*tree.Complete)));
  return 0;
}

// The flags given to `localrun` with what it reads from the settings. A
// capture_memory that is no size is reported, and the default taken.
supervisor::LocalrunOptions localrunOptions(supervisor::LocalrunOptions chosen, const Settings& settings) {
  auto text = settings.find(captureMemoryKey);
  if (!text) return chosen;
  if (auto size = parseByteSize(*text))
    chosen.CaptureMemory = *size;
  else
    os::console::writeErr(fmt::format("Ignoring {} \"{}\": {}\n", captureMemoryKey, *text, size.error().message()));
  return chosen;
}

// --update, else the update setting (true or false). A value that is
// neither is reported, and the default taken.
bool updateChosen(const CommandTree& tree, const Settings& settings) {
  if (tree.UpdateFlag->count() > 0) return tree.Update;
  auto text = settings.find(updateKey);
  if (!text) return false;
  std::string value = *text;
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  if (value == "true") return true;
  if (value != "false")
    os::console::writeErr(fmt::format("Ignoring {} \"{}\": not true or false\n", updateKey, *text));
  return false;
}

// A fatal error before any subcommand's work: told, and the status 1.
int fatalError(const Error& error) {
  os::console::writeErr(fmt::format("Error: {}\n", error.message()));
  return 1;
}

// Ends the process at once, without unwinding: a run leaves behind threads
// blocked on a console write and children it gave up on, which nothing may
// wait for. A failed run is logged, as its other messages are.
[[noreturn]] void endRun(const Result<supervisor::RunEnd>& end) {
  if (!end) os::logger::log(end.error().message());
  std::_Exit(end ? 0 : 1);
}

// The action of the one subcommand given, after the configuration is loaded.
int runAction(CommandTree& tree, CLI::App* command) {
  auto settings = initConfig(tree.CfgFile);
  if (!settings) return fatalError(settings.error());
  if (command == tree.Localbuild)
    builder::localbuild({.Server = settings->getString("server"),
                         .Username = settings->getString("username", "core"),
                         .LowSpeedTime = settings->getString("low_speed_time"),
                         .ServerSource = settings->sourceOf("server"),
                         .Token = settings->getString("token"),
                         .TokenFile = settings->getString("token_file")},
                        {.Jobs = tree.Jobs, .Update = updateChosen(tree, *settings), .ReportFile = tree.ReportFile});
  if (command == tree.Localrun) {
    auto end = supervisor::localrun(localrunOptions(tree.LocalrunOptions, *settings));
    if (!end || *end == supervisor::RunEnd::abandoned) endRun(end);
  }
  if (command == tree.Help) return runHelp(tree);
  if (command == tree.Completion) return runCompletion(tree);
  if (command == tree.Complete) return runComplete(tree);
  return 0;
}

}  // namespace

std::shared_ptr<CLI::App> makeCommandTree() {
  auto tree = std::make_shared<CommandTree>();
  return {tree, &tree->Root};
}

int Execute(int argc, char** argv) {
  CommandTree tree;
  try {
    std::vector<std::string> args = splitFlagValues(tree, {argv + 1, argv + argc});
    if (auto unknown = putSubcommandFirst(tree, args))
      return commandLineError(fmt::format(R"(unknown command "{}" for "{}")", *unknown, toolName));
    std::reverse(args.begin(), args.end());  // CLI11 takes the words last first
    tree.Root.parse(args);
  } catch (const CLI::ParseError& e) {
    return reportParseOutcome(tree, e);
  }

  auto chosen = tree.Root.get_subcommands();
  if (chosen.empty()) {
    os::console::writeOut(helpOf(tree.Root, std::string(toolName)));
    return 0;
  }
  CLI::App* command = chosen.front();
  // Without a shell, `completion` only explains itself.
  if (command == tree.Completion && tree.Completion->get_subcommands().empty()) {
    os::console::writeOut(helpOf(*tree.Completion, fmt::format("{} completion", toolName)));
    return 0;
  }
  return runAction(tree, command);
}

}  // namespace ze::cli

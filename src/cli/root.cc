#include "cli/root.h"

#include "builder/localbuild.h"
#include "cli/byte_size.h"
#include "cli/completion.h"
#include "cli/config.h"
#include "cli/did_you_mean.h"
#include "cli/doctor_command.h"
#include "cli/flag_values.h"
#include "cli/export_command.h"
#include "cli/logs_command.h"
#include "cli/long_descriptions.h"
#include "os/ascii_case.h"
#include "cli/service_commands.h"
#include "cli/status_command.h"
#include "os/console.h"
#include "os/duration_text.h"
#include "os/logger.h"
#include "os/printable.h"
#include "supervisor/localrun.h"

#include <CLI/CLI.hpp>

#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <map>
#include <sstream>
#include <string_view>

namespace ze::cli {

namespace {

constexpr std::string_view toolName = "ze-local";
constexpr std::string_view captureMemoryKey = "capture_memory";
constexpr std::string_view followKey = "follow";
constexpr std::string_view logsKey = "logs";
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
  CLI::App* Config = nullptr;
  CLI::App* Doctor = nullptr;
  bool JSON = false;
  CLI::App* Help = nullptr;
  CLI::App* Localbuild = nullptr;
  CLI::App* Localrun = nullptr;
  CLI::App* Logs = nullptr;
  cli::LogsFlags LogsOptions;
  CLI::App* Complete = nullptr;  // the hidden command the completion scripts call
  supervisor::LocalrunOptions LocalrunOptions;
  ExportCommand Export;
  // The commands that control a running localrun, and their flags.
  std::map<CLI::App*, supervisor::ControlCommand> ServiceActions;
  std::vector<std::string> ServiceNames;
  CLI::App* Status = nullptr;
  cli::StatusFlags StatusChoices;

  CommandTree() {
    // The parser's errors quote what was typed; an escape sequence in it
    // (pasted, or from a script) must not reach the terminal as it is.
    Root.failure_message([](const CLI::App* app, const CLI::Error& e) {
      std::string text = CLI::FailureMessage::simple(app, e);
      const size_t quoted = std::strlen(e.what());
      return os::printable(text.substr(0, quoted)) + text.substr(quoted);
    });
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
    Config = addSubcommand(Root, "config", "Print the settings in force and where each one comes from");
    Config->add_flag("--json", JSON, "print them as one JSON document");
    Doctor = addSubcommand(Root, "doctor",
                           "Check the settings, the tools on PATH, the forge, bin/ on PATH and the ports, and say "
                           "how to fix what fails (status 1 then)");
    Doctor->add_flag("--json", JSON, "print the settings and the checks as one JSON document");
    addExportCommand(Root, Export, [this](CLI::App& parent, std::string_view name, const std::string& description) {
      return addSubcommand(parent, name, description);
    });
    Help = addSubcommand(Root, "help", "Help about any command");
    Help->add_option("command", HelpTopic, "the command to show help for");
    Localbuild = addSubcommand(Root, "localbuild", "A brief description of your command");
    Localbuild->footer(std::string(localbuildLongDescription));
    addCountOption(*Localbuild, "-j,--jobs", Jobs, 1, maxJobs,
                   "clone, then build, up to N repositories at once (output stays in list order)")
        ->default_str("1");
    UpdateFlag = Localbuild->add_flag("--update", Update,
                         "keep src/ and bin/: fetch the clones, build only what changed, keep every port");
    Localbuild->add_option("--report", ReportFile, "write a JSON account of the run to FILE")->type_name("FILE");
    Localbuild->add_option("args", IgnoredArgs, "ignored");
    Localrun = addSubcommand(Root, "localrun", "A brief description of your command");
    Localrun->footer(std::string(localrunLongDescription));
    Localrun->add_option("args", IgnoredArgs, "ignored");
    addLocalrunFlags(*Localrun);
    Logs = addSubcommand(Root, "logs", "Show the log files of localrun --logs: merged, searched, followed");
    Logs->footer(std::string(logsLongDescription));
    addLogsFlags(*Logs, LogsOptions);
    addControlCommands();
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

  void addLocalrunFlags(CLI::App& command) {
    command.add_flag("-f,--follow", LocalrunOptions.Follow,
                     "show each service's output live, as \"NAME | line\" on standard output; the end line of "
                     "a failed service then names it (\"Process finished with error: NAME: exit status 1\")");
    addChoiceOption<supervisor::ColourChoice>(
        command, "--color", LocalrunOptions.Colour,
        {{"auto", supervisor::ColourChoice::automatic},
         {"always", supervisor::ColourChoice::always},
         {"never", supervisor::ColourChoice::never}},
        "colour the names in --follow: auto (the default: on a terminal, unless NO_COLOR is set), always or never")
        ->option_text("WHEN")
        ->default_str("auto");
    addDurationOption(command, "--grace", LocalrunOptions.Grace,
                      "on SIGINT or SIGTERM, send SIGTERM and wait this long (5s, 500ms) before killing; 0, the "
                      "default, kills at once, and so does a second signal during the wait")
        ->option_text("DURATION")
        ->default_str("0");
    addDurationOption(command, "--ready-timeout", LocalrunOptions.ReadyTimeout,
                      "with --follow, how long to wait for each service with a port in bin/SHORT.json to listen "
                      "on it (itself or a process it started) before the proxy's routes are shown (default 60s)")
        ->option_text("DURATION");
    addChoiceOption<supervisor::RestartPolicy>(
        command, "--restart", LocalrunOptions.Restart,
        {{"no", supervisor::RestartPolicy::no},
         {"on-failure", supervisor::RestartPolicy::onFailure},
         {"always", supervisor::RestartPolicy::always}},
        "start a service that ended again: no (the default), on-failure or always; after 1s, doubling to 30s")
        ->option_text("WHEN")
        ->default_str("no");
    addCountOption(command, "--max-restarts", LocalrunOptions.MaxRestarts, 0,
                   static_cast<unsigned>(std::numeric_limits<int>::max()),
                   "restarts per service at most, with --restart (default 5)")
        ->option_text("N")
        ->default_str("5");
    command.add_flag("--watch", LocalrunOptions.Watch,
                     "restart a service when its program bin/ze-NAME or its config bin/NAME.json is replaced; "
                     "the run then lasts until Ctrl-C or SIGTERM");
    command.add_flag("--logs", LocalrunOptions.Logs,
                     "also write every line of every service to logs/SHORT.log in the workspace, behind the time "
                     "and the stream; read them with `ze-local logs` (config: logs: true)");
    command.add_flag("--summary", LocalrunOptions.Summary,
                     "at the end, a table on standard error of how each service ended: PID, exit status, signal or "
                     "\"killed by the stop pass\", uptime, restarts and bytes dropped (always with --follow)");
  }

  void addServiceAction(std::string_view name, supervisor::ControlCommand command, const std::string& description,
                        std::string_view longDescription) {
    CLI::App* action = addSubcommand(Root, name, description);
    action->footer(std::string(longDescription));
    action->add_option("name", ServiceNames, "a service: ze-mail, or mail")->required()->type_name("NAME...");
    ServiceActions[action] = command;
  }

  void addControlCommands() {
    addServiceAction("restart", supervisor::ControlCommand::restart,
                     "Restart services of the running localrun, leaving the others be", restartLongDescription);
    addServiceAction("start", supervisor::ControlCommand::start, "Start services that were stopped",
                     startLongDescription);
    Status = addSubcommand(Root, "status", "Show how each service of the running localrun stands");
    Status->footer(std::string(statusLongDescription));
    Status->add_flag("--json", StatusChoices.JSON, "print the status as one JSON document");
    addServiceAction("stop", supervisor::ControlCommand::stop,
                     "Stop services of the running localrun until they are started", stopLongDescription);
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

// Every long flag of the tree ("--jobs"), for suggestions; one letter
// is too short to guess from.
std::vector<std::string> flagNames(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options())
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  for (const CLI::App* sub : command.get_subcommands(nullptr)) {
    std::vector<std::string> more = flagNames(*sub);
    names.insert(names.end(), more.begin(), more.end());
  }
  return names;
}

std::vector<std::string> visibleCommandNames(const CLI::App& root) {
  std::vector<std::string> names;
  for (const CLI::App* sub : root.get_subcommands(nullptr))
    if (!sub->get_group().empty()) names.push_back(sub->get_name());
  return names;
}

int commandLineError(const CommandTree& tree, const std::string& unknown) {
  auto closest = closestMatch(unknown, visibleCommandNames(tree.Root));
  os::console::writeErr(fmt::format("Error: unknown command \"{}\" for \"{}\"\n{}Run '{} --help' for usage.\n",
                                    os::printable(unknown), toolName,
                                    closest ? fmt::format("Did you mean \"{}\"?\n", *closest) : "", toolName));
  return 1;
}

// For an unexpected flag, the known one it is most likely a typo of.
std::string suggestionFor(const CommandTree& tree, const CLI::ParseError& e) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr) return {};
  std::string_view text = e.what();
  size_t colon = text.rfind(": ");
  if (colon == std::string_view::npos) return {};
  std::string word(text.substr(colon + 2));
  word = word.substr(0, word.find(' '));
  word = word.substr(0, word.find('='));
  if (!word.starts_with("--")) return {};
  auto closest = closestMatch(word, flagNames(tree.Root));
  return closest ? fmt::format("Did you mean {}?\n", *closest) : std::string();
}

// Help, version and parse errors. Help and the version go to standard
// output with status 0; errors (escaped by the failure message) with the
// flag likely meant, to standard error with 1.
int reportParseOutcome(CommandTree& tree, const CLI::ParseError& e) {
  std::ostringstream out;
  std::ostringstream err;
  int code = tree.Root.exit(e, out, err);
  os::console::writeOut(out.str());
  std::string told = err.str();
  if (code != 0 && told.size() > 1) {
    // CLI11 ends with its hint line; the flag likely meant goes before it.
    size_t lastLine = told.rfind('\n', told.size() - 2);
    told.insert(lastLine == std::string::npos ? 0 : lastLine + 1, suggestionFor(tree, e));
  }
  os::console::writeErr(told);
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
      os::console::writeErr(
          fmt::format("Unknown help topic \"{}\"\n", os::printable(fmt::format("{}", fmt::join(tree.HelpTopic, " ")))));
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

// A yes/no setting: true, yes, on or 1 (in any case) turn it on; false, no,
// off, 0 or nothing leave it off, and anything else is reported.
bool settingIsTrue(const Settings& settings, std::string_view key) {
  auto text = settings.find(key);
  if (!text) return false;
  std::string word = os::asciiLower(*text);
  if (word == "true" || word == "yes" || word == "on" || word == "1") return true;
  if (word != "false" && word != "no" && word != "off" && word != "0")
    os::console::writeErr(fmt::format("Ignoring {} \"{}\": not true or false\n", key, os::printable(*text)));
  return false;
}

// The flags given to `localrun` with what it reads from the settings. A
// capture_memory that is no size is reported, and the default taken.
supervisor::LocalrunOptions localrunOptions(supervisor::LocalrunOptions chosen, const Settings& settings) {
  chosen.Follow = chosen.Follow || settingIsTrue(settings, followKey);
  chosen.Logs = chosen.Logs || settingIsTrue(settings, logsKey);
  chosen.HiddenVariables = credentialVariables();
  auto text = settings.find(captureMemoryKey);
  if (!text) return chosen;
  if (auto size = parseByteSize(*text))
    chosen.CaptureMemory = *size;
  else
    os::console::writeErr(
        fmt::format("Ignoring {} \"{}\": {}\n", captureMemoryKey, os::printable(*text), size.error().message()));
  return chosen;
}

// --update, else the update setting (true or false). A value that is
// neither is reported, and the default taken.
bool updateChosen(const CommandTree& tree, const Settings& settings) {
  return tree.UpdateFlag->count() > 0 ? tree.Update : settingIsTrue(settings, updateKey);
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
                        {.Jobs = tree.Jobs,
                         .HiddenVariables = credentialVariables(),
                         .Update = updateChosen(tree, *settings),
                         .ReportFile = tree.ReportFile});
  if (command == tree.Localrun) {
    auto end = supervisor::localrun(localrunOptions(tree.LocalrunOptions, *settings));
    if (!end || *end == supervisor::RunEnd::abandoned) endRun(end);
  }
  OutputForm form = tree.JSON ? OutputForm::json : OutputForm::text;
  if (command == tree.Config) return runConfigCommand(*settings, form);
  if (command == tree.Doctor) return runDoctor(*settings, form);
  if (command == tree.Export.Export) return runExport(tree.Export);
  if (command == tree.Status) return runStatus(tree.StatusChoices);
  if (auto action = tree.ServiceActions.find(command); action != tree.ServiceActions.end())
    return runServiceAction(action->second, tree.ServiceNames);
  if (command == tree.Logs) {
    auto shown = runLogs(tree.LogsOptions);
    return shown ? 0 : fatalError(shown.error());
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
      return commandLineError(tree, *unknown);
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

#include "cli/completion.h"

#include "cli/flag_values.h"
#include "supervisor/workspace_locator.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <set>

namespace ze::cli {
namespace {

constexpr std::string_view fileDirective = ":file";
constexpr std::string_view noFileDirective = ":nofile";
constexpr std::string_view requestWordsName = "words";
constexpr std::string_view helpCommandName = "help";
// The commands whose arguments name services of the workspace.
constexpr std::array<std::string_view, 4> serviceCommands = {"logs", "restart", "start", "stop"};

// Things CLI11 keeps out of help, because their group is empty, are kept out
// of completion too.
bool isHidden(const CLI::App& command) { return command.get_group().empty(); }
bool isHidden(const CLI::Option& option) { return option.get_group().empty(); }

// CLI11 treats an option that expects no items as a flag.
bool takesValue(const CLI::Option& option) { return option.get_items_expected_max() > 0; }

bool isOptionGroup(const CLI::App* command) { return command->get_name().empty(); }

// The options CLI11 parses on `command`: its own and those of its option
// groups (nameless subcommands parsed as part of it). Positionals have no
// name to complete.
void collectOptions(const CLI::App& command, std::vector<const CLI::Option*>& options) {
  for (const CLI::Option* option : command.get_options()) {
    if (option->nonpositional()) options.push_back(option);
  }
  for (const CLI::App* group : command.get_subcommands(isOptionGroup)) collectOptions(*group, options);
}

std::vector<const CLI::Option*> optionsOf(const CLI::App& command) {
  std::vector<const CLI::Option*> options;
  collectOptions(command, options);
  return options;
}

// The named subcommands of `command`, including those inside option groups,
// as CLI11 looks them up; disabled ones cannot be chosen.
void collectSubcommands(const CLI::App& command, std::vector<const CLI::App*>& subcommands) {
  for (const CLI::App* sub : command.get_subcommands({})) {
    if (sub->get_disabled()) continue;
    if (isOptionGroup(sub)) {
      collectSubcommands(*sub, subcommands);
    } else {
      subcommands.push_back(sub);
    }
  }
}

std::vector<const CLI::App*> subcommandsOf(const CLI::App& command) {
  std::vector<const CLI::App*> subcommands;
  collectSubcommands(command, subcommands);
  return subcommands;
}

const CLI::App* findSubcommand(const CLI::App& command, const std::string& word) {
  for (const CLI::App* sub : subcommandsOf(command)) {
    if (sub->check_name(word)) return sub;
  }
  return nullptr;
}

const CLI::Option* findLongOption(const CLI::App& command, const std::string& name) {
  for (const CLI::Option* option : optionsOf(command)) {
    if (option->check_lname(name)) return option;
  }
  return nullptr;
}

const CLI::Option* findShortOption(const CLI::App& command, char name) {
  for (const CLI::Option* option : optionsOf(command)) {
    if (option->check_sname(std::string(1, name))) return option;
  }
  return nullptr;
}

// Where the words before the cursor have led: the command whose flags and
// subcommands apply, the flags already given to it, and whether the word
// under the cursor is the value of a flag or past "--". After the root's
// `help` the words name a command, from the root down: Topics is the command
// whose subcommands the next word names.
struct Position {
  const CLI::App* Command = nullptr;
  const CLI::App* Topics = nullptr;
  std::set<const CLI::Option*> Given;
  bool AwaitsValue = false;
  const CLI::Option* Awaiting = nullptr;  // the flag whose value is typed
  bool PositionalOnly = false;
};

void followFlag(Position& at, const CLI::Option* option, bool valueAttached) {
  at.Given.insert(option);
  at.AwaitsValue = takesValue(*option) && !valueAttached;
  at.Awaiting = option;
}

void followWord(Position& at, const std::string& word) {
  if (at.AwaitsValue) {
    at.AwaitsValue = false;
    return;
  }
  if (at.PositionalOnly) return;
  if (word == "--") {
    at.PositionalOnly = true;
    return;
  }
  if (word.starts_with("--")) {
    std::size_t equals = word.find('=');
    if (const CLI::Option* option = findLongOption(*at.Command, word.substr(2, equals - 2))) {
      followFlag(at, option, equals != std::string::npos);
    }
    return;
  }
  if (word.size() > 1 && word.front() == '-') {
    // A cluster like -tv: flags up to the first one that takes a value, which
    // takes the rest of the word, or the next word when nothing is left.
    for (std::size_t i = 1; i < word.size(); ++i) {
      const CLI::Option* option = findShortOption(*at.Command, word[i]);
      if (option == nullptr) return;
      followFlag(at, option, i + 1 < word.size());
      if (takesValue(*option)) return;
    }
    return;
  }
  if (at.Topics != nullptr) {
    if (const CLI::App* topic = findSubcommand(*at.Topics, word)) at.Topics = topic;
    return;
  }
  if (const CLI::App* sub = findSubcommand(*at.Command, word)) {
    if (sub->get_name() == helpCommandName && at.Command->get_parent() == nullptr) at.Topics = at.Command;
    at.Command = sub;
    at.Given.clear();
  }
  // Anything else is a positional argument and leaves the position as it is.
}

// A flag given once may be given again only if CLI11 would accept the repeat.
bool mayRepeat(const CLI::Option& option) { return option.get_multi_option_policy() != CLI::MultiOptionPolicy::Throw; }

std::vector<std::string> flagCandidates(const Position& at, const std::string& current) {
  std::vector<std::string> candidates;
  auto offer = [&](std::string name) {
    if (name.starts_with(current)) candidates.push_back(std::move(name));
  };
  for (const CLI::Option* option : optionsOf(*at.Command)) {
    if (isHidden(*option) || (at.Given.contains(option) && !mayRepeat(*option))) continue;
    for (const std::string& name : option->get_lnames()) offer("--" + name);
    for (const std::string& name : option->get_snames()) offer("-" + name);
  }
  return candidates;
}

std::vector<std::string> subcommandCandidates(const Position& at, const std::string& current) {
  std::vector<std::string> candidates;
  for (const CLI::App* sub : subcommandsOf(at.Topics != nullptr ? *at.Topics : *at.Command)) {
    if (!isHidden(*sub) && sub->get_name().starts_with(current)) candidates.push_back(sub->get_name());
  }
  return candidates;
}

bool takesServiceNames(const Position& at) {
  return at.Topics == nullptr && at.Command->get_parent() != nullptr &&
         at.Command->get_parent()->get_parent() == nullptr &&
         std::find(serviceCommands.begin(), serviceCommands.end(), at.Command->get_name()) != serviceCommands.end();
}

// The services of the workspace the shell is in, as ze-mail and as mail.
std::vector<std::string> serviceCandidates(const std::string& current) {
  std::vector<std::string> candidates;
  auto workspace = supervisor::currentWorkspace();
  if (!workspace) return candidates;
  for (const std::string& program : supervisor::servicePrograms(*workspace))
    for (std::string name : {program, program.substr(3)})
      if (name.starts_with(current)) candidates.push_back(std::move(name));
  return candidates;
}

std::string scriptFunctionName(std::string_view program) {
  std::string name = "_";
  for (char c : program) name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  return name + "_complete";
}

void replaceAll(std::string& text, std::string_view token, std::string_view value) {
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
}

// In the scripts, @PROGRAM@ stands for the program's name and @FUNCTION@ for
// the name of the shell function that answers <Tab>.

constexpr std::string_view bashScript = R"script(# bash completion for @PROGRAM@
#
# Load it into the current shell:   source <(@PROGRAM@ completion bash)
# or for every new shell, save it:  @PROGRAM@ completion bash > ~/.local/share/bash-completion/completions/@PROGRAM@
# Works with and without the bash-completion package.

@FUNCTION@() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        # Keeps --flag=value in one word, takes care of redirections.
        _init_completion -n = || return
    else
        # COMP_WORDS is split at "=": glue "--flag" "=" "value" back together.
        local i word
        words=()
        for ((i = 0; i <= COMP_CWORD; i++)); do
            word=${COMP_WORDS[i]}
            if ((i > 1)) && [[ $word == "=" || ${COMP_WORDS[i-1]} == "=" ]] && [[ ${words[-1]} == -* ]]; then
                words[-1]+=$word
            else
                words+=("$word")
            fi
        done
        cword=$((${#words[@]} - 1))
        cur=${words[cword]}
    fi

    local -a reply
    mapfile -t reply < <("${words[0]/#\~/$HOME}" __complete -- "${words[@]:1:cword-1}" "$cur" 2>/dev/null)
    ((${#reply[@]})) || return
    local directive=${reply[-1]}
    unset 'reply[-1]'

    case $directive in
    :nofile)
        COMPREPLY=("${reply[@]}")
        ;;
    :file)
        # Readline completes only what follows the "=" of --flag=value.
        [[ $cur == -*=* ]] && cur=${cur#*=}
        if declare -F _filedir >/dev/null; then
            _filedir
        else
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        ;;
    esac
}

complete -F @FUNCTION@ @PROGRAM@
)script";

constexpr std::string_view zshScript = R"script(#compdef @PROGRAM@
# zsh completion for @PROGRAM@
#
# Load it into the current shell:   source <(@PROGRAM@ completion zsh)
# or for every new shell, save it as _@PROGRAM@ in a folder of $fpath
# (before compinit runs):           @PROGRAM@ completion zsh > "${fpath[1]}/_@PROGRAM@"

@FUNCTION@() {
    local -a reply
    local directive
    # words[1] is the program; the word under the cursor is cut at the cursor.
    reply=("${(@f)$("${~words[1]}" __complete -- "${(@)words[2,CURRENT-1]}" "$PREFIX" 2>/dev/null)}")
    directive=${reply[-1]}
    reply=("${(@)reply[1,-2]}")

    case $directive in
    (:nofile)
        compadd -a reply
        ;;
    (:file)
        # Complete only what follows the "=" of --flag=value.
        [[ $PREFIX == -*=* ]] && compset -P '*='
        _files
        ;;
    esac
}

if [[ $funcstack[1] == @FUNCTION@ ]]; then
    # Autoloaded from $fpath: this file is the body of @FUNCTION@, so answer now.
    @FUNCTION@ "$@"
else
    compdef @FUNCTION@ @PROGRAM@
fi
)script";

constexpr std::string_view fishScript = R"script(# fish completion for @PROGRAM@
#
# Load it into the current shell:   @PROGRAM@ completion fish | source
# or for every new shell, save it:  @PROGRAM@ completion fish > ~/.config/fish/completions/@PROGRAM@.fish

function @FUNCTION@
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l reply ($words[1] __complete -- $words[2..-1] "$current" 2>/dev/null)
    set -q reply[1]; or return
    set -l directive $reply[-1]
    set -e reply[-1]

    switch "$directive"
        case :nofile
            printf '%s\n' $reply
        case :file
            # fish matches against the whole word, so keep the "--flag=" of --flag=value.
            set -l flag (string match -r -- '^-[^=]*=' "$current")
            set -l value (string replace -r -- '^-[^=]*=' '' "$current")
            for path in (__fish_complete_path "$value")
                printf '%s%s\n' "$flag" $path
            end
    end
end

complete -c @PROGRAM@ -f -a '(@FUNCTION@)'
)script";

constexpr std::string_view powershellScript = R"script(# powershell completion for @PROGRAM@
#
# Load it into the current shell:   @PROGRAM@ completion powershell | Out-String | Invoke-Expression
# or for every new shell, add that line to your $PROFILE.

Register-ArgumentCompleter -Native -CommandName '@PROGRAM@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    # The words after the program that end before the cursor, then the word under it.
    $program = $commandAst.CommandElements[0].ToString()
    $words = @($commandAst.CommandElements |
        Select-Object -Skip 1 |
        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |
        ForEach-Object { if ($_ -is [System.Management.Automation.Language.StringConstantExpressionAst]) { $_.Value } else { $_.ToString() } })
    $current = $wordToComplete
    # Before 7.3 PowerShell drops an empty argument to a native program; a
    # quoted pair survives and reaches it as the empty word.
    if ($current -eq '' -and ($PSVersionTable.PSVersion -lt [version]'7.3' -or $PSNativeCommandArgumentPassing -eq 'Legacy')) {
        $current = '""'
    }

    # A bare -- would be taken for PowerShell's own end of parameters.
    $reply = @(& $program __complete '--' @words $current 2>$null)
    if ($reply.Count -eq 0) { return }
    $directive = $reply[-1]

    if ($directive -eq ':nofile') {
        $reply | Select-Object -First ($reply.Count - 1) | ForEach-Object {
            [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
        }
    }
    # After ':file' nothing is returned, and PowerShell completes paths itself.
}
)script";

}  // namespace

std::string completionScript(std::string_view shell, std::string_view program) {
  std::string script;
  std::string function = "_" + std::string(program);
  if (shell == "bash") {
    script = bashScript;
    function = scriptFunctionName(program);
  } else if (shell == "zsh") {
    script = zshScript;
  } else if (shell == "fish") {
    script = fishScript;
    function = scriptFunctionName(program);
  } else if (shell == "powershell") {
    script = powershellScript;
  } else {
    return {};
  }
  replaceAll(script, "@FUNCTION@", function);
  replaceAll(script, "@PROGRAM@", program);
  return script;
}

namespace {

// The candidates for the word under the cursor, and whether file names are
// to be offered when there are none (they never are for a command name).
struct Completion {
  std::vector<std::string> Candidates;
  bool FilesWhenNone = true;
};

// A flag with a few choices offers them; any other value may be a file.
Completion valueCandidates(const CLI::Option& option, const std::string& current) {
  std::vector<std::string> choices = choicesOfTypeName(option.get_type_name());
  if (choices.empty()) return {};
  Completion completion{.Candidates = {}, .FilesWhenNone = false};
  for (std::string& choice : choices)
    if (choice.starts_with(current)) completion.Candidates.push_back(std::move(choice));
  return completion;
}

Completion complete(const CLI::App& root, const std::vector<std::string>& words) {
  Position at;
  at.Command = &root;
  if (!words.empty()) {
    for (auto word = words.begin(); word != words.end() - 1; ++word) followWord(at, *word);
  }
  const std::string current = words.empty() ? std::string() : words.back();
  if (at.AwaitsValue) return valueCandidates(*at.Awaiting, current);
  if (at.PositionalOnly) return {};

  Completion completion;
  if (current.starts_with("-")) {
    // In --flag=value the value is being typed.
    if (current.starts_with("--") && current.find('=') != std::string::npos) return {};
    completion.Candidates = flagCandidates(at, current);
  } else if (takesServiceNames(at)) {
    completion.Candidates = serviceCandidates(current);
    completion.FilesWhenNone = false;
  } else {
    completion.Candidates = subcommandCandidates(at, current);
    completion.FilesWhenNone = at.Topics == nullptr;
  }
  std::vector<std::string>& candidates = completion.Candidates;
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return completion;
}

}  // namespace

std::vector<std::string> completeWords(const CLI::App& root, const std::vector<std::string>& words) {
  return complete(root, words).Candidates;
}

std::string completionReply(const CLI::App& root, const std::vector<std::string>& words) {
  Completion completion = complete(root, words);
  std::string reply;
  for (const std::string& candidate : completion.Candidates) reply += candidate + "\n";
  reply += completion.Candidates.empty() && completion.FilesWhenNone ? fileDirective : noFileDirective;
  reply += "\n";
  return reply;
}

CLI::App& addCompleteCommand(CLI::App& root) {
  CLI::App* command = root.add_subcommand("__complete", "Answer a completion request from a shell script");
  command->group("");
  // Typed as a list so that it takes every word; the words are read back
  // from its raw results, which keep empty words such as the one under the
  // cursor after a blank.
  command->add_option_function<std::vector<std::string>>(
      std::string(requestWordsName), [](const std::vector<std::string>&) {},
      "the words typed after the program name, the one under the cursor last");
  return *command;
}

std::vector<std::string> completionRequestWords(const CLI::App& completeCommand) {
  return completeCommand.get_option(std::string(requestWordsName))->results();
}

}  // namespace ze::cli

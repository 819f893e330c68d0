/*
 * Completes a typed line in a real shell without a terminal. For each shell a driver script is
 * written that loads the completion script, sets up the state the shell would have at the cursor,
 * calls the completion and prints one candidate per line. complete() picks the driver, runs it
 * through popen in a temporary home and sorts what it printed; syntaxErrors() uses the same
 * command builder to parse a script without running it. Callers ask interpreterFor() first,
 * because both functions throw when the shell is not installed.
 */
#include "completion_shells.h"
#include "support/files.h"
#include "support/temp_folder.h"

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace ze::cli::shells {
namespace {

namespace fs = std::filesystem;
using ze::testing::readFile;
using ze::testing::TempFolder;
using ze::testing::writeFile;

constexpr std::string_view bashCompletionFile = "/usr/share/bash-completion/bash_completion";

// The names of the functions the scripts define for the program ze-local.
constexpr std::string_view bashFunction = "_ze_local_complete";
constexpr std::string_view zshFunction = "_ze-local";

// fish and PowerShell take a ' inside '...' as \' and '' respectively; the
// lines the tests type hold none.
std::string quotedPlain(std::string_view word) {
  // Refusing is better than writing a driver whose string ends early: that would show up as a
  // puzzling syntax error from the shell.
  if (word.find('\'') != std::string_view::npos) throw std::invalid_argument("a quote in a typed line");
  return fmt::format("'{}'", word);
}

// A final newline adds no empty line and an empty text gives no lines, but a blank line in the
// middle is kept and would count as an empty candidate.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The words of a typed line split at blanks, with an empty last word when
// the line ends in a blank (the cursor then starts a new word).
std::vector<std::string> wordsOf(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) words.push_back(word);
  if (line.empty() || line.back() == ' ') words.emplace_back();
  return words;
}

// COMP_WORDS as bash fills it: also split at "=", which is in COMP_WORDBREAKS.
std::vector<std::string> bashWordsOf(std::string_view line) {
  // `ze-local --config=se` becomes ze-local, --config, =, se. The test on word.empty() below keeps
  // the empty last word of a line that ends in a blank; without it the cursor would seem to be on
  // the word before.
  std::vector<std::string> words;
  for (const std::string& word : wordsOf(line)) {
    std::string piece;
    for (char c : word) {
      if (c != '=') {
        piece += c;
        continue;
      }
      if (!piece.empty()) words.push_back(piece);
      words.emplace_back("=");
      piece.clear();
    }
    if (!piece.empty() || word.empty()) words.push_back(piece);
  }
  return words;
}

// The blank after the last word does no harm, as the result goes between the parentheses of a
// shell array.
std::string joinQuoted(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += shellQuoted(word) + " ";
  return out;
}

// Sets the variables bash would set on Tab and calls the function directly. The cursor is at the
// end of the line, so COMP_CWORD is the last index, counted from 0. An empty line still gives one
// empty word, which keeps size() - 1 from wrapping round.
std::string bashDriver(Shell shell, std::string_view load, std::string_view line) {
  std::vector<std::string> words = bashWordsOf(line);
  std::string driver;
  if (shell == Shell::bashWithBashCompletion) driver += fmt::format("source {}\n", bashCompletionFile);
  driver += fmt::format("{}\n", load);
  driver += fmt::format("COMP_WORDS=({})\nCOMP_CWORD={}\n", joinQuoted(words), words.size() - 1);
  driver += fmt::format("COMP_LINE={}\nCOMP_POINT={}\n", shellQuoted(line), line.size());
  driver += fmt::format("COMPREPLY=()\n{}\n", bashFunction);
  // printf without arguments prints its format once, which would look like an empty candidate, so
  // it is skipped for an empty COMPREPLY. Either way the line returns 0, and so does the driver.
  driver += "((${#COMPREPLY[@]} == 0)) || printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  return driver;
}

// Outside a completion widget zsh has no compadd, compset, _files or
// compdef; these stand-ins print what the real ones would offer.
std::string zshDriver(std::string_view load, std::string_view line) {
  std::vector<std::string> words = wordsOf(line);
  std::string driver = "compdef() { :; }\n";
  driver += fmt::format("{}\n", load);
  // print -l with no words still prints an empty line; compadd adds nothing.
  driver += "compadd() { if [[ $1 == -a ]] && (( ${(P)#2} )); then print -rl -- \"${(@P)2}\"; fi; }\n";
  // Cuts a matching start from PREFIX as the real compset -P does; ${~2} makes the argument a
  // pattern instead of plain text. With `*=` as the pattern, --config=se leaves se.
  driver += "compset() { [[ $1 == -P ]] && PREFIX=${PREFIX#${~2}}; }\n";
  driver += "_files() { print -rl -- ${PREFIX}*(N); }\n";
  // CURRENT is the size itself, not one less as in bash, because zsh counts array elements from 1.
  driver +=
      fmt::format("words=({})\nCURRENT={}\nPREFIX={}\n", joinQuoted(words), words.size(), shellQuoted(words.back()));
  driver += fmt::format("{}\n", zshFunction);
  return driver;
}

std::string fishDriver(std::string_view load, std::string_view line) {
  return fmt::format("{}\ncomplete -C{}\n", load, quotedPlain(line));
}

std::string powershellDriver(std::string_view load, std::string_view line) {
  // The line goes into a variable because it is used twice, as the input and for its length, which
  // puts the cursor at the end. The doubled braces are fmt's way of writing single ones.
  return fmt::format(
      "{}\n$line = {}\n"
      "(TabExpansion2 -inputScript $line -cursorColumn $line.Length).CompletionMatches |"
      " ForEach-Object {{ $_.CompletionText }}\n",
      load, quotedPlain(line));
}

// The flags keep startup files from running, so a user's own completions cannot change the result.
// With syntaxOnly the shell reads the file without executing it.
std::string commandFor(Shell shell, const fs::path& interpreter, const fs::path& file, bool syntaxOnly) {
  std::string program = shellQuoted(interpreter.string());
  std::string path = shellQuoted(file.string());
  switch (shell) {
    case Shell::bash:
    case Shell::bashWithBashCompletion:
      return fmt::format("{} --norc --noprofile {} {}", program, syntaxOnly ? "-n" : "", path);
    case Shell::zsh:
      return fmt::format("{} -f {} {}", program, syntaxOnly ? "-n" : "", path);
    case Shell::fish:
      return fmt::format("{} --no-config {} {}", program, syntaxOnly ? "--no-execute" : "", path);
    case Shell::powershell:
      // No flag is used for this in PowerShell; its parser is called instead, and the number of
      // errors becomes the exit status, 0 for none. The command stands in single quotes so that sh
      // leaves $e and $null alone. For that reason the plain file name is inserted and not `path`,
      // whose own quotes would end the string.
      if (syntaxOnly) {
        return fmt::format(
            "{} -NoProfile -NonInteractive -Command '$e = $null; "
            "[void][System.Management.Automation.Language.Parser]::ParseFile(\"{}\", [ref]$null, [ref]$e); "
            "$e | ForEach-Object {{ [Console]::Error.WriteLine($_) }}; exit $e.Count'",
            program, file.string());
      }
      return fmt::format("{} -NoProfile -NonInteractive -File {}", program, path);
  }
  return {};
}

using Outcome = CommandRun;

// popen gives one pipe, which carries stdout, so stderr takes the way through a file. The pipe is
// read to its end before pclose waits; a child still writing could otherwise be cut off.
Outcome run(const std::string& command, const fs::path& errorFile) {
  std::FILE* pipe = ::popen(fmt::format("{} 2>{}", command, shellQuoted(errorFile.string())).c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  Outcome outcome;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) outcome.Out.append(buffer, n);
  int status = ::pclose(pipe);
  // Death by a signal is reported as shells do it, as 128 plus the number: 11 becomes 139. A crash
  // thus cannot be taken for status 0.
  outcome.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Read after pclose has waited for the command, when its errors have been written. A file that
  // cannot be read counts as no errors.
  outcome.Err = readFile(errorFile).value_or("");
  return outcome;
}

// PowerShell insists on .ps1 for a script given by -File; bash, zsh and fish run a named file
// whatever its suffix.
std::string_view fileSuffix(Shell shell) {
  switch (shell) {
    case Shell::bash:
    case Shell::bashWithBashCompletion:
      return ".bash";
    case Shell::zsh:
      return ".zsh";
    case Shell::fish:
      return ".fish";
    case Shell::powershell:
      return ".ps1";
  }
  return {};
}

}  // namespace

// POSIX shells, bash and zsh all read '...' literally; a ' inside is closed,
// escaped and reopened.
std::string shellQuoted(std::string_view word) {
  // it's becomes 'it'\''s', and an empty word becomes '', which the shell still passes on as an
  // argument.
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The errors are already copied into the result when scratch goes out of scope, so nothing
// returned refers to that folder.
CommandRun runCommand(const std::string& command) {
  TempFolder scratch;
  return run(command, scratch / "errors");
}

std::string testName(Shell shell) {
  std::string name(shellName(shell));
  // "bash with bash-completion" becomes bash_with_bash_completion. The cast is needed because
  // isalnum is undefined for negative values, which a plain char may hold.
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

// The first match in the order of PATH wins. Empty entries, which a shell would take as the
// current folder, are passed over, and without PATH nothing is found. The check for a regular file
// matters because a folder can pass X_OK too.
std::optional<fs::path> findProgram(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    fs::path candidate = fs::path(folder) / program;
    if (fs::is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string_view shellName(Shell shell) {
  switch (shell) {
    case Shell::bash:
      return "bash";
    case Shell::bashWithBashCompletion:
      return "bash with bash-completion";
    case Shell::zsh:
      return "zsh";
    case Shell::fish:
      return "fish";
    case Shell::powershell:
      return "powershell";
  }
  return {};
}

std::optional<fs::path> interpreterFor(Shell shell) {
  switch (shell) {
    case Shell::bash:
      return findProgram("bash");
    case Shell::bashWithBashCompletion:
      // This variant needs two things, bash and the bash-completion file. Lacking either it counts
      // as not installed, while plain bash may still be tested.
      if (!fs::exists(bashCompletionFile)) return std::nullopt;
      return findProgram("bash");
    case Shell::zsh:
      return findProgram("zsh");
    case Shell::fish:
      return findProgram("fish");
    case Shell::powershell:
      return findProgram("pwsh");
  }
  return std::nullopt;
}

// `folder` is where the user would be typing and `binFolder` holds the program to complete. A
// missing shell throws, but a failing driver does not: its status and errors are returned with
// whatever candidates it printed.
CompletionRun complete(Shell shell, std::string_view load, std::string_view line, const fs::path& folder,
                       const fs::path& binFolder) {
  std::optional<fs::path> interpreter = interpreterFor(shell);
  if (!interpreter) throw std::runtime_error(fmt::format("{} is not installed", shellName(shell)));

  std::string driver;
  switch (shell) {
    case Shell::bash:
    case Shell::bashWithBashCompletion:
      driver = bashDriver(shell, load, line);
      break;
    case Shell::zsh:
      driver = zshDriver(load, line);
      break;
    case Shell::fish:
      driver = fishDriver(load, line);
      break;
    case Shell::powershell:
      driver = powershellDriver(load, line);
      break;
  }
  // The driver and the shell's own files stay out of `folder`, whose file
  // names are candidates.
  TempFolder home;
  fs::path driverFile = writeFile(home / fmt::format("driver{}", fileSuffix(shell)), driver);
  // PATH gets binFolder in front, so the tool is found there first while the system's programs
  // stay reachable. HOME points to the temporary folder and the XDG variables are emptied, which
  // makes programs fall back to paths under that HOME.
  std::string command = fmt::format("cd {} && PATH={}:\"$PATH\" HOME={} XDG_CONFIG_HOME= XDG_DATA_HOME= {}",
                                    shellQuoted(folder.string()), shellQuoted(binFolder.string()),
                                    shellQuoted(home.path()), commandFor(shell, *interpreter, driverFile, false));
  Outcome outcome = run(command, home / "errors");

  CompletionRun result{.Status = outcome.Status, .Errors = outcome.Err};
  for (std::string candidate : splitLines(outcome.Out)) {
    // fish follows a candidate with a tab and its description.
    result.Candidates.push_back(candidate.substr(0, candidate.find('\t')));
  }
  // Shells list candidates in different orders, and sorting lets one expected list serve them all.
  // Duplicates are kept, so a test can notice them.
  std::sort(result.Candidates.begin(), result.Candidates.end());
  return result;
}

// nullopt means that the shell accepts the script. Anything on stderr counts as an error even with
// status 0, so a mere warning is reported too. The script is parsed and not executed, so its
// commands have no effect.
std::optional<std::string> syntaxErrors(Shell shell, const fs::path& script) {
  std::optional<fs::path> interpreter = interpreterFor(shell);
  if (!interpreter) throw std::runtime_error(fmt::format("{} is not installed", shellName(shell)));
  TempFolder scratch;
  Outcome outcome = run(commandFor(shell, *interpreter, script, true), scratch / "errors");
  if (outcome.Status == 0 && outcome.Err.empty()) return std::nullopt;
  return fmt::format("status {}: {}{}", outcome.Status, outcome.Out, outcome.Err);
}

}  // namespace ze::cli::shells

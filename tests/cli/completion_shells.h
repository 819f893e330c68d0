// Drives the completion scripts in the real shells, the way a <Tab> at the end
// of a typed command line would, and reports the candidates the shell would
// offer. Shared by the tests against a stand-in program and those against the
// built ze-local.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ze::cli::shells {

// The full path of `program` found through PATH, if any.
std::optional<std::filesystem::path> findProgram(std::string_view program);

// The shell's own way of loading a script and of offering candidates.
enum class Shell { bash, bashWithBashCompletion, zsh, fish, powershell };
std::string_view shellName(Shell shell);
// Every way of completing that the end-to-end tests drive.
inline constexpr Shell everyShell[] = {Shell::bash, Shell::bashWithBashCompletion, Shell::zsh, Shell::fish,
                                       Shell::powershell};
// A shell's name as a test name (letters, digits and "_" only).
std::string testName(Shell shell);
// The interpreter to run for `shell`, if it is installed.
std::optional<std::filesystem::path> interpreterFor(Shell shell);

struct CompletionRun {
  std::vector<std::string> Candidates = {};  // sorted
  int Status = 0;
  std::string Errors;  // the shell's standard error, for failure messages
};

// Loads the completion with the shell command `load` (such as
// "source ./completion.bash" or "source <(ze-local completion bash)"), then
// completes `line`, a command line typed up to the cursor, with a blank at
// its end when the cursor follows one. Runs in `folder` with `binFolder`
// first in PATH and HOME in a folder of its own.
CompletionRun complete(Shell shell, std::string_view load, std::string_view line, const std::filesystem::path& folder,
                       const std::filesystem::path& binFolder);

struct CommandRun {
  int Status = 0;
  std::string Out;
  std::string Err;
};
// Runs a /bin/sh command line, gathering its output.
CommandRun runCommand(const std::string& command);

// Single-quotes `word` for /bin/sh, bash and zsh.
std::string shellQuoted(std::string_view word);

// Whether the shell accepts the script's syntax; the shell's errors otherwise.
std::optional<std::string> syntaxErrors(Shell shell, const std::filesystem::path& script);

}  // namespace ze::cli::shells

// Shell completion for the command line. The scripts that `completion <shell>`
// prints know nothing of the command tree: on every <Tab> they ask the program
// itself, which walks the CLI11 tree it is about to parse with, so the
// completions can never disagree with what the parser accepts.
//
// The request, made by every script:
//
//     <program> __complete -- <word>... <current>
//
// The words are those typed after the program name, in order, up to the cursor;
// <current> is the word under the cursor, an empty argument when the cursor
// follows a blank. The "--" keeps CLI11 from reading any of them (a word may be
// a flag such as -h or name a subcommand) as part of the request itself.
//
// The answer, on standard output: zero or more candidates, one per line, each
// a whole word that begins with <current>, then one directive line:
//
//     :nofile   offer exactly the candidates above
//     :file     there are none; let the shell complete file names for <current>
//               (after "=" when <current> is of the form --flag=value)
//
// Any other last line (the program failed, or is too old to answer) means
// "offer nothing": the scripts send standard error to /dev/null and never fall
// back to file names unless told so.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace ze::cli {

// The shells `completionScript` knows, sorted by name.
inline constexpr std::array<std::string_view, 4> completionShells{"bash", "fish", "powershell", "zsh"};

// The completion script for `shell` (one of completionShells), for the program
// named `program` (the name the shell registers the completion for); empty for
// any other shell. The bash and fish functions that answer <Tab> are named
// "_" + `program` + "_complete" with every character that is not a letter or
// digit turned into "_" (_ze_local_complete), the zsh one "_" + `program`.
std::string completionScript(std::string_view shell, std::string_view program);

// The candidates for the last of `words` (the word under the cursor; no words at
// all is the same as one empty word), the earlier words being followed from
// `root` through subcommand names, flags and their values the way CLI11 would
// parse them. A word beginning with "-" is completed from the flags of the
// command reached (hidden ones and those already given that may not be
// repeated left out), any other word from the names of its visible
// subcommands; candidates come sorted. After the root's subcommand `help` the
// words are command names, followed from the root (`help completion b` offers
// bash). The arguments of restart, stop, start and logs are completed from
// the services in bin/ of the current workspace, as ze-mail and as mail.
// An empty result means "complete file names": the word is the value of a
// flag such as --config, a positional argument, or matches nothing.
std::vector<std::string> completeWords(const CLI::App& root, const std::vector<std::string>& words);

// The whole answer to one request: completeWords' candidates, one per line,
// followed by the directive line: :file when there are none, except where a
// command name is expected (after `help`), which no file name can be.
std::string completionReply(const CLI::App& root, const std::vector<std::string>& words);

// Adds the hidden `__complete` subcommand to `root` and returns it. It takes
// every word after its "--" verbatim; after a parse that chose it,
// completionRequestWords gives them. (As for any CLI11 list, a word written
// "[a,b]" arrives as two words.)
CLI::App& addCompleteCommand(CLI::App& root);

// The words of the request, after a parse that chose `completeCommand` (the
// subcommand addCompleteCommand made): the argument of completeWords.
std::vector<std::string> completionRequestWords(const CLI::App& completeCommand);

}  // namespace ze::cli

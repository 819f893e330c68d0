/*
 * Declares the flags of `logs` and turns their values into one query for the log reader. Parsing
 * fills LogsFlags first; running then opens the log folder, resolves the service names against it,
 * and compiles the pattern before anything is shown. The first step to fail ends the run with its
 * error.
 */
#include "cli/logs_command.h"

#include "os/text/duration_text.h"
#include "supervisor/log_reader.h"
#include "supervisor/log_record.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

namespace ze::cli {

namespace {

// Under -f without -n, the lines shown first, as tail shows them.
constexpr size_t followLines = 10;

}  // namespace

void addLogsFlags(CLI::App& command, LogsFlags& flags) {
  command.add_option("names", flags.Names, "the services, as ze-mail or mail")
      ->required()
      ->type_name(std::string(serviceTypeName));
  command.add_flag("-f,--follow", flags.Follow,
                   "after the lines there are, show new ones as they come, through rotations, like tail -F");
  command.add_option("-n,--lines", flags.Lines, "only the last N lines of all the services together (with -f: 10)")
      ->type_name("N")
      ->check(CLI::NonNegativeNumber);
  command
      .add_option("--grep", flags.Grep,
                  "only lines whose text matches REGEX, a POSIX extended regular expression (as grep -E) "
                  "matched byte by byte")
      ->type_name("REGEX");
  command
      .add_option_function<std::string>(
          "--since",
          [&flags](const std::string& text) {
            auto duration = os::parseDuration(text);
            // Thrown as a CLI11 error, so a bad duration ends the parse like any other wrong flag.
            if (!duration) throw CLI::ValidationError("--since", duration.error().message());
            flags.Since = *duration;
          },
          "only lines written in the last DURATION (30s, 10m, 2h)")
      ->option_text("DURATION");
}

Status runLogs(const LogsFlags& flags) {
  ZE_TRY_ASSIGN(auto folder, supervisor::openLogFolder());
  supervisor::LogQuery query;
  ZE_TRY_ASSIGN(query.Programs, supervisor::resolveServices(flags.Names, supervisor::knownServices(folder)));
  // Declared outside the `if` because the query keeps a pointer to it, which must stay valid until
  // showLogs returns.
  std::optional<supervisor::LogPattern> pattern;
  if (!flags.Grep.empty()) {
    ZE_TRY_ASSIGN(pattern, supervisor::LogPattern::compile(flags.Grep));
    query.Pattern = &*pattern;
  }
  query.Lines = flags.Lines;
  // Tests whether -n was given, not its value: `-f -n 0` keeps 0, and without -f a missing -n
  // stays unset.
  if (flags.Follow && !query.Lines) query.Lines = followLines;
  // The start is computed once: under -f it stays at that moment and doesn't move along with the
  // clock.
  if (flags.Since)
    query.Since = supervisor::log_record::stamp(supervisor::log_record::SystemClock::now() - *flags.Since);
  query.Follow = flags.Follow;
  query.Escape = ::isatty(STDOUT_FILENO) == 1;
  return supervisor::showLogs(folder, query, STDOUT_FILENO);
}

}  // namespace ze::cli

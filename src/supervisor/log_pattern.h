// The --grep of `ze-local logs`: a POSIX extended regular expression
// (regcomp/regexec of the C library, whose matcher is no recursive
// backtracker, so a long line cannot exhaust the stack), matched byte by byte
// against the text of each line, the stamp and stream left out.
//
// Searching a gigabyte line by line would cost one regexec per line. Most
// patterns hold text that every match must contain ("timeout" in
// "conn.*timeout", one of "error" and "fatal" in "error|fatal"); those
// literals are looked for in the whole buffer first, and only the lines that
// hold one are given to regexec. A pattern without such text but without an
// anchor or an escape matches a line's text only where it matches the whole
// record too, so regexec looks for it in the whole buffer first instead.
#pragma once

#include "os/error.h"

#include <regex.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ze::supervisor {

// Texts of which every match of the extended regular expression `pattern`
// contains at least one; nullopt when none can be told (a branch with no
// plain text, as in "^[0-9]+$"). Never a text that a match may lack.
std::optional<std::vector<std::string>> requiredLiterals(std::string_view pattern);

class LogPattern {
 public:
  // Fails with the C library's reason when `pattern` is no valid expression.
  static Result<LogPattern> compile(const std::string& pattern);

  bool matches(std::string_view text) const;
  // Where each literal was last found in a text, so that a rare one is not
  // looked for again from every candidate of a frequent one. Cleared by
  // the caller whenever the text changes.
  using SearchState = std::vector<size_t>;
  // Where in `text`, from `from` on, the first required literal begins, or
  // `from` itself when there are none (every line is a candidate); npos when
  // no literal occurs.
  size_t nextCandidate(std::string_view text, size_t from, SearchState& state) const;

 private:
  struct Free {
    void operator()(regex_t* regex) const;
  };
  using Regex = std::unique_ptr<regex_t, Free>;
  LogPattern(Regex regex, std::optional<std::vector<std::string>> literals, Regex searcher)
      : regex_(std::move(regex)), literals_(std::move(literals)), searcher_(std::move(searcher)) {}
  size_t nextMatch(std::string_view text, size_t from, SearchState& state) const;

  Regex regex_;
  std::optional<std::vector<std::string>> literals_;
  Regex searcher_;  // over a whole buffer, one line at a time; when there are no literals
};

}  // namespace ze::supervisor

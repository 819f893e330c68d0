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
// record too, so it is looked for in the whole buffer first instead: by RE2
// where RE2 reads the pattern at least as loosely as the C library does (then
// also a pattern whose "^" stands at the start of a branch), else by regexec.
// Either way the C library alone decides on each line found.
#pragma once

#include "os/error.h"
#include "supervisor/re2_search.h"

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

// The expression for RE2 (posix_syntax, Latin-1, never_nl, "^" at line starts)
// to look for in a buffer of records (log_record.h) so as to find every line
// whose text `pattern` matches as regcomp reads it, and maybe more; nullopt
// where RE2 could read it more strictly: an escape, "{,n}", a collating
// element or class, a "^" other than at the start of a top-level branch, a
// "$" in a group, or a byte above ASCII.
std::optional<std::string> re2SearchPattern(std::string_view pattern);

// What a pattern's candidate lines are found by.
enum class Prefilter { literals, re2, regexec, none };

class LogPattern {
 public:
  // Fails with the C library's reason when `pattern` is no valid expression.
  static Result<LogPattern> compile(const std::string& pattern);

  bool matches(std::string_view text) const;
  Prefilter prefilter() const;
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
  LogPattern(Regex regex, std::optional<std::vector<std::string>> literals, std::optional<Re2Search> re2,
             Regex searcher)
      : regex_(std::move(regex)),
        literals_(std::move(literals)),
        re2_(std::move(re2)),
        searcher_(std::move(searcher)) {}
  size_t nextMatch(std::string_view text, size_t from, SearchState& state) const;

  Regex regex_;
  std::optional<std::vector<std::string>> literals_;
  // Over a whole buffer, one line at a time, when there are no literals:
  // RE2 where it may be trusted, else regexec.
  std::optional<Re2Search> re2_;
  Regex searcher_;
};

}  // namespace ze::supervisor

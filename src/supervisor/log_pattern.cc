#include "supervisor/log_pattern.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace ze::supervisor {

namespace {

// A literal of the search state not looked for yet in the current text.
constexpr size_t unsearched = std::string_view::npos - 1;
// Literals shorter than this are left to the searcher, where there is one.
constexpr size_t strongLiteral = 3;
// What "^", the start of a line's text, is in a buffer of records: the start
// of a line not in the record format, else the end of the header's stream
// word and blank (log_record::header).
constexpr std::string_view re2TextStart = "(^|out |err )";

// The end of the bracket expression that begins at `i` ("[a-z]", "[]x]",
// "[[:alpha:]]"), just past its "]"; npos when it is not closed.
size_t bracketEnd(std::string_view p, size_t i) {
  ++i;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') {
    if (p[i] == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
      char kind = p[i + 1];
      size_t close = p.find(std::string{kind, ']'}, i + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close + 2;
    } else {
      ++i;
    }
  }
  return i < p.size() ? i + 1 : std::string_view::npos;
}

// The end of the group that begins at `i`, just past its ")".
size_t groupEnd(std::string_view p, size_t i) {
  int depth = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '[') {
      i = bracketEnd(p, i);
      if (i == std::string_view::npos) return i;
    } else {
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return i + 1;
      ++i;
    }
  }
  return std::string_view::npos;
}

// The branches of the top level, split at its "|".
std::optional<std::vector<std::string_view>> branches(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '[' || c == '(') {
      i = c == '[' ? bracketEnd(p, i) : groupEnd(p, i);
      if (i == std::string_view::npos) return std::nullopt;
    } else if (c == '|') {
      parts.push_back(p.substr(begin, i - begin));
      begin = ++i;
    } else {
      ++i;
    }
  }
  parts.push_back(p.substr(std::min(begin, p.size())));
  return parts;
}

// The longest run of plain characters that every match of `branch` holds
// (a branch without alternation at its top); empty when there is none.
std::optional<std::string> longestRun(std::string_view branch) {
  std::string best;
  std::string run;
  auto endRun = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  for (size_t i = 0; i < branch.size();) {
    char c = branch[i];
    switch (c) {
      case '\\':  // an escape may be a class or an anchor (\w, \b): no plain text
      case '.':
      case '^':
      case '$':
        endRun();
        i += c == '\\' ? 2 : 1;
        break;
      case '[':
      case '(':
        endRun();
        i = c == '[' ? bracketEnd(branch, i) : groupEnd(branch, i);
        if (i == std::string_view::npos) return std::nullopt;
        break;
      case ')':
        return std::nullopt;
      case '*':
      case '?':
      case '{':
        // The character before may be missing from a match.
        if (!run.empty()) run.pop_back();
        endRun();
        i = c == '{' ? branch.find('}', i) : i;
        if (i == std::string_view::npos) return std::nullopt;
        ++i;
        break;
      case '+':
        // "b+?" and "b+*" may match nothing, as "b?" does.
        if (!run.empty() && i + 1 < branch.size() &&
            std::string_view("*?{").find(branch[i + 1]) != std::string_view::npos)
          run.pop_back();
        endRun();
        ++i;
        break;
      default:
        run.push_back(c);
        ++i;
    }
  }
  endRun();
  return best;
}

// Whether RE2 reads the bracket expression `bracket` as regcomp does: not
// where a backslash, to regcomp a plain character there, would be an escape,
// nor where "[.x.]" and "[=x=]" would be plain characters.
bool re2ReadsBracket(std::string_view bracket) {
  return bracket.find('\\') == std::string_view::npos && bracket.find("[.", 1) == std::string_view::npos &&
         bracket.find("[=", 1) == std::string_view::npos;
}

// Whether the "^" at `i` is at the start of a top-level branch, where every
// match begins, and is followed by no operator that might apply to it.
bool branchStartAnchor(std::string_view p, size_t i, int depth) {
  bool branchStart = depth == 0 && (i == 0 || p[i - 1] == '|');
  bool operated = i + 1 < p.size() && std::string_view("^*+?{").find(p[i + 1]) != std::string_view::npos;
  return branchStart && !operated;
}

// Whether a "$" stands inside a group. regexec is seen to take such a "$"
// lightly once the group is repeated (it finds "t(b?b?$|x){2}" in "tbbb"),
// and not alike in a line's text and in a buffer of lines, so no searcher
// can be sure to find what it finds in the text.
bool endInGroup(std::string_view p) {
  int depth = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      i = bracketEnd(p, i);
      if (i == std::string_view::npos) return true;
      --i;
    } else if (c == '$' && depth > 0) {
      return true;
    } else {
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    }
  }
  return false;
}

// Whether regexec (REG_NEWLINE) may search a whole buffer of records for
// `pattern`. Without "^" or an escape (\b, \<), a match in a line's text is
// a match in its whole record. Not with a bracket that matches a newline
// there ([:space:], [:cntrl:], a control character): given "[[:space:]]*$",
// regexec is seen to pass over an empty line. Nor with a "$" in a group
// (endInGroup).
bool regexecSearchable(std::string_view p) {
  if (p.find_first_of("^\\") != std::string_view::npos || endInGroup(p)) return false;
  if (p.find("[:space:]") != std::string_view::npos || p.find("[:cntrl:]") != std::string_view::npos) return false;
  return std::none_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < ' '; });
}

}  // namespace

std::optional<std::string> re2SearchPattern(std::string_view pattern) {
  if (endInGroup(pattern)) return std::nullopt;
  // Debian 12's RE2 is seen to find no "\xe9" in "a\xe9b" when it looks
  // for "\xe9|\xe9" or "[\xe9]|[\xe9]" (a byte above ASCII in branches it
  // can merge).
  if (std::any_of(pattern.begin(), pattern.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::nullopt;
  std::string expression;
  int depth = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // regcomp's escapes (\< \b \w, back-references) RE2 lacks or reads otherwise.
    if (c == '\\') return std::nullopt;
    // regcomp takes "{,n}" for "{0,n}", RE2 for the characters themselves.
    if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == ',') return std::nullopt;
    if (c == '[') {
      size_t end = bracketEnd(pattern, i);
      if (end == std::string_view::npos || !re2ReadsBracket(pattern.substr(i, end - i))) return std::nullopt;
      expression.append(pattern.substr(i, end - i));
      i = end - 1;
    } else if (c == '^') {
      // Elsewhere, the text's start could be in the middle of a match that
      // the header takes part in.
      if (!branchStartAnchor(pattern, i, depth)) return std::nullopt;
      expression.append(re2TextStart);
    } else {
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      expression.push_back(c);
    }
  }
  return expression;
}

std::optional<std::vector<std::string>> requiredLiterals(std::string_view pattern) {
  auto parts = branches(pattern);
  if (!parts) return std::nullopt;
  std::vector<std::string> literals;
  for (std::string_view branch : *parts) {
    auto run = longestRun(branch);
    if (!run || run->empty()) return std::nullopt;
    literals.push_back(std::move(*run));
  }
  std::sort(literals.begin(), literals.end());
  literals.erase(std::unique(literals.begin(), literals.end()), literals.end());
  return literals;
}

void LogPattern::Free::operator()(regex_t* regex) const {
  ::regfree(regex);
  delete regex;
}

Result<LogPattern> LogPattern::compile(const std::string& pattern) {
  auto make = [&](int flags) -> Result<Regex> {
    std::unique_ptr<regex_t> regex(new regex_t{});
    int code = ::regcomp(regex.get(), pattern.c_str(), flags);
    if (code == 0) return Regex(regex.release());
    // regcomp leaves nothing to free after a failure.
    char reason[256];
    ::regerror(code, regex.get(), reason, sizeof reason);
    return fail(fmt::format("invalid --grep pattern: {}", reason));
  };
  ZE_TRY_ASSIGN(Regex regex, make(REG_EXTENDED | REG_NOSUB));
  auto literals = requiredLiterals(pattern);
  // A literal of a byte or two is in most lines, and rules out few of them.
  bool weak = !literals || std::any_of(literals->begin(), literals->end(),
                                       [](const std::string& literal) { return literal.size() < strongLiteral; });
  std::optional<Re2Search> re2;
  Regex searcher;
  if (weak) {
    if (auto expression = re2SearchPattern(pattern)) re2 = Re2Search::compile(*expression);
    if (!re2 && regexecSearchable(pattern)) {
      if (auto made = make(REG_EXTENDED | REG_NEWLINE)) searcher = std::move(*made);
    }
    if (re2 || searcher) literals.reset();
  }
  return LogPattern(std::move(regex), std::move(literals), std::move(re2), std::move(searcher));
}

Prefilter LogPattern::prefilter() const {
  if (literals_) return Prefilter::literals;
  if (re2_) return Prefilter::re2;
  return searcher_ ? Prefilter::regexec : Prefilter::none;
}

size_t LogPattern::nextMatch(std::string_view text, size_t from, SearchState& state) const {
  if (state.size() != 1) state.assign(1, unsearched);
  size_t& at = state[0];
  if (at != unsearched && (at == std::string_view::npos || at >= from)) return at;
  if (re2_) {
    at = re2_->find(text, from);
  } else {
    regmatch_t range{static_cast<regoff_t>(from), static_cast<regoff_t>(text.size())};
    at = from < text.size() && ::regexec(searcher_.get(), text.data(), 1, &range, REG_STARTEND) == 0
             ? static_cast<size_t>(range.rm_so)
             : std::string_view::npos;
  }
  return at;
}

bool LogPattern::matches(std::string_view text) const {
  regmatch_t range{0, static_cast<regoff_t>(text.size())};
  // REG_STARTEND: the text is the range, not a C string, and may hold NUL bytes.
  return ::regexec(regex_.get(), text.data(), 1, &range, REG_STARTEND) == 0;
}

size_t LogPattern::nextCandidate(std::string_view text, size_t from, SearchState& state) const {
  if (!literals_) return re2_ || searcher_ ? nextMatch(text, from, state) : from;
  if (state.size() != literals_->size()) state.assign(literals_->size(), unsearched);
  size_t first = std::string_view::npos;
  for (size_t i = 0; i < literals_->size(); ++i) {
    size_t& at = state[i];
    if (at == unsearched || (at != std::string_view::npos && at < from)) {
      const std::string& literal = (*literals_)[i];
      const void* found = from < text.size()
                              ? ::memmem(text.data() + from, text.size() - from, literal.data(), literal.size())
                              : nullptr;
      at = found ? static_cast<size_t>(static_cast<const char*>(found) - text.data()) : std::string_view::npos;
    }
    first = std::min(first, at);
  }
  return first;
}

}  // namespace ze::supervisor

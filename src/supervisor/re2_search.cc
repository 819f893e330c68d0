#include "supervisor/re2_search.h"

#include <re2/re2.h>

namespace ze::supervisor {

namespace {

// The program and its DFA cache; a search whose DFA outgrows it goes on,
// more slowly, in RE2's NFA.
constexpr int64_t maxMemory = 8 << 20;

RE2::Options options() {
  RE2::Options options;
  options.set_posix_syntax(true);
  options.set_encoding(RE2::Options::EncodingLatin1);  // byte by byte, as regexec in the C locale
  options.set_never_nl(true);                          // one line at a time
  options.set_one_line(false);                         // "^" and "$" at every line's ends
  options.set_case_sensitive(true);
  options.set_log_errors(false);
  options.set_max_mem(maxMemory);
  return options;
}

}  // namespace

void Re2Search::Free::operator()(re2::RE2* regex) const { delete regex; }

std::optional<Re2Search> Re2Search::compile(const std::string& expression) {
  std::unique_ptr<re2::RE2, Free> regex(new re2::RE2(expression, options()));
  if (!regex->ok()) return std::nullopt;
  return Re2Search(std::move(regex));
}

size_t Re2Search::find(std::string_view text, size_t from) const {
  re2::StringPiece match;
  // The text before `from` is context only, so "^" holds at `from` just when
  // a newline comes before it.
  if (from >= text.size() ||
      !regex_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, &match, 1))
    return std::string_view::npos;
  return static_cast<size_t>(match.data() - text.data());
}

}  // namespace ze::supervisor

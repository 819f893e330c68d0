// RE2 as the searcher of a whole buffer of log records for the next line that
// may match a --grep pattern. Its DFA runs at memchr-like speed where the C
// library's regexec, asked to search a gigabyte, is the limit. It only finds
// candidates: which expression it is given, and that every line the C library
// matches is among them, is log_pattern's concern (searchPattern).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace ze::supervisor {

class Re2Search {
 public:
  // nullopt when RE2 takes `expression` for no valid one, or one too large
  // for its memory bound.
  static std::optional<Re2Search> compile(const std::string& expression);

  // Where in `text`, from `from` (the start of a line) on, the first match
  // begins; npos when there is none. A match never spans a newline, and "^"
  // and "$" hold at each line's start and end.
  size_t find(std::string_view text, size_t from) const;

 private:
  struct Free {
    void operator()(re2::RE2* regex) const;
  };
  explicit Re2Search(std::unique_ptr<re2::RE2, Free> regex) : regex_(std::move(regex)) {}

  std::unique_ptr<re2::RE2, Free> regex_;
};

}  // namespace ze::supervisor

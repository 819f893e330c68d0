/*
 * Reads KEY=VALUE lines into a map with lower-cased keys, in one pass over the text. read finds
 * the key on the current line, moves the cursor just behind its '=' and lets readValue take the
 * rest, which may run over several lines when quoted. All methods share pos_ and line_, so
 * whichever one steps over a line break must count it. The first malformed line ends the read with
 * an error.
 */
#include "config/readers.h"

#include "config/text_rules.h"
#include "os/text/ascii_case.h"

#include <fmt/format.h>

namespace ze::config {
namespace {

class DotenvReader {
 public:
  explicit DotenvReader(std::string_view text) : text_(text) {}

  Result<ConfigValues> read() {
    ConfigValues values;
    while (pos_ < text_.size()) {
      size_t lineNumber = line_;
      std::string_view line = restOfLine();
      std::string_view content = trimmed(line);
      if (content.empty() || content.front() == '#') {
        skipLine();
        continue;
      }
      if (content.substr(0, 7) == "export " || content.substr(0, 7) == "export\t") content = trimmed(content.substr(7));
      size_t equals = content.find('=');
      if (equals == std::string_view::npos)
        return fail(fmt::format("line {}: \"{}\" is not KEY=VALUE", lineNumber, content));
      std::string_view key = trimmed(content.substr(0, equals));
      if (key.empty() || key.find_first_of(" \t") != std::string_view::npos)
        return fail(fmt::format("line {}: \"{}\" is not a variable name", lineNumber, key));
      // Continue reading from just after '=', as a quoted value may run on.
      pos_ += static_cast<size_t>(content.data() + equals + 1 - line.data());
      ZE_TRY_ASSIGN(std::string value, readValue(lineNumber));
      values[os::asciiLower(key)] = std::move(value);
    }
    return values;
  }

 private:
  std::string_view restOfLine() const {
    size_t end = text_.find('\n', pos_);
    return text_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
  }

  void skipLine() {
    pos_ += restOfLine().size();
    if (pos_ < text_.size()) {
      ++pos_;
      ++line_;
    }
  }

  Result<std::string> readValue(size_t lineNumber) {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
      auto value = readQuoted(lineNumber);
      if (!value) return value;
      std::string_view rest = trimmed(restOfLine());
      // The message uses line_, not lineNumber, because a quoted value may have ended on a later
      // line than its key.
      if (!rest.empty() && rest.front() != '#')
        return fail(fmt::format("line {}: unexpected \"{}\" after the closing quote", line_, rest));
      skipLine();
      return value;
    }
    std::string_view rest = restOfLine();
    for (size_t i = 0; i < rest.size(); ++i) {
      // A '#' inside a word belongs to the value: "a#b" stays whole, while "a #b" gives "a". At i
      // == 0 the blanks before it were already skipped.
      if (rest[i] == '#' && (i == 0 || isBlank(rest[i - 1]))) {
        rest = rest.substr(0, i);
        break;
      }
    }
    skipLine();
    return std::string(trimmed(rest));
  }

  Result<std::string> readQuoted(size_t lineNumber) {
    char quote = text_[pos_++];
    std::string value;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == quote) return value;
      if (c == '\n') ++line_;
      if (c == '\\' && quote == '"' && pos_ < text_.size()) {
        char escaped = text_[pos_++];
        if (auto plain = commonEscape(escaped)) {
          value += *plain;
        } else if (escaped == '$') {
          value += escaped;
        } else {
          // An unknown escape keeps its backslash, so "\d" stays as the two characters \d.
          value += '\\';
          value += escaped;
          // The escaped character never reaches the line count at the top of the loop, so a line
          // break after a backslash is counted here.
          if (escaped == '\n') ++line_;
        }
        continue;
      }
      value += c;
    }
    return fail(fmt::format("line {}: unclosed {} quote", lineNumber, quote == '"' ? "double" : "single"));
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

}  // namespace

Result<ConfigValues> parseDotenv(std::string_view text) { return DotenvReader(text).read(); }

}  // namespace ze::config

// The blanks and backslash escapes that the line-based readers (properties,
// dotenv, HCL) agree on.
#pragma once

#include <optional>
#include <string_view>

namespace ze::config {

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

// `text` without blanks and carriage returns at either end.
inline std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (isBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (isBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The character a backslash escape stands for in both dotenv's double quotes
// and HCL strings: \n \r \t \" \\.
inline std::optional<char> commonEscape(char escaped) {
  switch (escaped) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case '"':
    case '\\':
      return escaped;
    default:
      return std::nullopt;
  }
}

}  // namespace ze::config

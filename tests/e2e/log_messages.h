// Reading the tool's log in tests: its messages without their date-and-time
// prefixes, and where a message stands among them.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ze::e2e {

// Whether `line` begins with the logger's "2026/01/31 23:59:59 " and holds
// no carriage return after it. Scanned by hand: a pattern matcher's
// recursion would not survive the long lines some tests log.
inline bool stamped(const std::string& line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size() || line.find('\r', shape.size()) != std::string::npos) return false;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  return true;
}

// The messages of a log, in order; a line without a prefix is kept whole and
// marked, so that a stray line shows in a comparison.
inline std::vector<std::string> messages(const std::string& err) {
  constexpr size_t prefix = std::string_view("2026/01/31 23:59:59 ").size();
  std::vector<std::string> texts;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    texts.push_back(stamped(line) ? line.substr(prefix) : "<no prefix>" + line);
  return texts;
}

inline size_t countOf(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

// The position of the first `text`, or -1.
inline std::ptrdiff_t indexOf(const std::vector<std::string>& texts, const std::string& text) {
  auto at = std::find(texts.begin(), texts.end(), text);
  return at == texts.end() ? -1 : at - texts.begin();
}

}  // namespace ze::e2e

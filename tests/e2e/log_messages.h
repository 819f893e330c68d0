// Reading the tool's log in tests: its messages without their date-and-time
// prefixes, and where a message stands among them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace ze::e2e {

// The messages of a log, in order; a line without a prefix is kept whole and
// marked, so that a stray line shows in a comparison.
inline std::vector<std::string> messages(const std::string& err) {
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> texts;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    texts.push_back(std::regex_match(line, match, stamped) ? match[1].str() : "<no prefix>" + line);
  }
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

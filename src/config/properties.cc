/*
 * Reads properties text in two passes: propertiesLogicalLines joins and filters the physical
 * lines, then parseProperties splits each result into key and value. Escapes stay in place until
 * the split is done, since an escaped separator belongs to the key; unescapeProperties then
 * resolves each half. Keys are lowercased, and a later line replaces an earlier one with the same
 * key.
 */
#include "config/readers.h"

#include "config/text_rules.h"
#include "json/scan.h"
#include "os/text/ascii_case.h"

#include <fmt/format.h>

#include <vector>

namespace ze::config {
namespace {

// Splits properties text into logical lines: continuations are joined (the
// backslash, the line break and the next line's leading blanks dropped),
// comment and blank lines are left out. Escapes stay in place.
std::vector<std::string> propertiesLogicalLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  bool continuing = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view natural = text.substr(pos, end - pos);
    // CR LF must count as one break; taken as two, it would put an empty line after a continued
    // one and end the continuation there.
    pos = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);

    size_t first = 0;
    while (first < natural.size() && isBlank(natural[first])) ++first;
    natural.remove_prefix(first);
    // Only the start of a logical line can be a comment or blank: "a=1\" followed by "#2" gives
    // a=1#2.
    if (!continuing) {
      if (natural.empty() || natural.front() == '#' || natural.front() == '!') continue;
    }
    size_t trailingBackslashes = 0;
    while (trailingBackslashes < natural.size() && natural[natural.size() - 1 - trailingBackslashes] == '\\')
      ++trailingBackslashes;
    // Backslashes pair up as escapes, so only an odd count continues the line: two are one escaped
    // backslash, three are that plus a continuation.
    continuing = trailingBackslashes % 2 == 1;
    if (continuing) natural.remove_suffix(1);
    current += natural;
    if (!continuing) {
      lines.push_back(std::move(current));
      current.clear();
    }
  }
  // The text ended on a continuation; what was gathered still counts as a line.
  if (continuing) lines.push_back(std::move(current));
  return lines;
}

Result<std::string> unescapeProperties(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      if (text[i] != '\\') out += text[i];
      continue;
    }
    char escaped = text[++i];
    switch (escaped) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        auto code = json::hexQuad(text, i + 1);
        if (!code) return fail(fmt::format(R"(malformed \uxxxx escape in "{}")", text));
        json::appendUtf8(out, *code);
        // `i` stands on the 'u'; this moves it to the last of the four digits, and the loop steps
        // past that.
        i += 4;
        break;
      }
      default:
        out += escaped;
    }
  }
  return out;
}

}  // namespace

Result<ConfigValues> parseProperties(std::string_view text) {
  ConfigValues values;
  for (const std::string& line : propertiesLogicalLines(text)) {
    size_t keyEnd = 0;
    while (keyEnd < line.size()) {
      char c = line[keyEnd];
      if (c == '\\') {
        // Steps over the escaped character as well, so a\=b=c splits at the second '=' into key
        // a=b and value c.
        keyEnd += 2;
        continue;
      }
      if (c == '=' || c == ':' || isBlank(c)) break;
      ++keyEnd;
    }
    keyEnd = std::min(keyEnd, line.size());
    size_t valueStart = keyEnd;
    while (valueStart < line.size() && isBlank(line[valueStart])) ++valueStart;
    // At most one separator is taken, so "a = = b" has the value "= b"; blanks alone also
    // separate, as in "a b".
    if (valueStart < line.size() && (line[valueStart] == '=' || line[valueStart] == ':')) ++valueStart;
    while (valueStart < line.size() && isBlank(line[valueStart])) ++valueStart;

    ZE_TRY_ASSIGN(const std::string key, unescapeProperties(std::string_view(line).substr(0, keyEnd)));
    ZE_TRY_ASSIGN(std::string value, unescapeProperties(std::string_view(line).substr(valueStart)));
    values[os::asciiLower(key)] = std::move(value);
  }
  return values;
}

}  // namespace ze::config

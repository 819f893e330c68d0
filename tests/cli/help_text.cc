/*
 * Turns a command's help into a HelpText in one forward pass: skip to the usage line, read titled
 * sections, and take the rest as the long description. It also answers whether a text names a flag
 * as a whole word.
 */
#include "help_text.h"

#include <cctype>
#include <sstream>

namespace ze::cli::testing {
namespace {

bool isSectionTitle(const std::string& line) {
  return !line.empty() && std::isupper(static_cast<unsigned char>(line[0])) != 0 && line.back() == ':';
}

// The first column of an entry line ("  -h,--help      help for ..."),
// which ends at the first run of two blanks.
std::string firstColumn(const std::string& line) {
  // Needs at least two characters; parseHelp only passes lines that start with two blanks.
  std::string entry = line.substr(2);
  return entry.substr(0, entry.find("  "));
}

void addFlags(const std::string& column, std::vector<std::string>& flags) {
  std::string word;
  std::istringstream words(column);
  while (std::getline(words, word, ',')) {
    // Drops a value name after the flag: "-c,--config FILE" gives "-c" and "--config".
    std::string name = word.substr(0, word.find(' '));
    if (name.starts_with("-")) flags.push_back(name);
  }
}

}  // namespace

HelpText parseHelp(const std::string& help) {
  std::vector<std::string> lines;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  HelpText text;
  size_t i = 0;
  while (i < lines.size() && !lines[i].starts_with("Usage:")) ++i;
  // Without a usage line, i is already past the end here and the result stays empty.
  for (++i; i < lines.size();) {
    if (lines[i].empty()) {
      ++i;
      continue;
    }
    // The first unindented line that is no title starts the long description.
    if (!isSectionTitle(lines[i])) break;
    const std::string title = lines[i++];
    for (; i < lines.size() && lines[i].starts_with("  "); ++i) {
      if (title == "Options:") addFlags(firstColumn(lines[i]), text.Flags);
      if (title == "Subcommands:") text.Subcommands.push_back(firstColumn(lines[i]));
    }
  }
  for (; i < lines.size(); ++i) text.LongDescription += lines[i] + "\n";
  return text;
}

bool mentionsFlag(const std::string& text, const std::string& flag) {
  auto partOfFlag = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; };
  // A rejected hit moves on by one character, so "--configure --config" still matches "--config"
  // at its second place.
  for (size_t at = text.find(flag); at != std::string::npos; at = text.find(flag, at + 1)) {
    bool startsWord = at == 0 || !partOfFlag(text[at - 1]);
    size_t end = at + flag.size();
    bool endsWord = end == text.size() || !partOfFlag(text[end]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

}  // namespace ze::cli::testing

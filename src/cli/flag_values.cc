/*
 * Turns the text of flags into checked values, and lists of choices into words for messages and
 * type names. The duration callback runs while CLI11 parses, writes straight into the caller's
 * variable, and throws CLI::ValidationError to end the parse. A refused value leaves that variable
 * as it was.
 */
#include "cli/flag_values.h"

#include "os/text/duration_text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <limits>

namespace ze::cli {

std::string choicesInWords(const std::vector<std::string>& choices) {
  std::string text;
  for (size_t i = 0; i < choices.size(); ++i) {
    // The last separator differs: with three choices, i = 1 adds ", " and i = 2 adds " or ".
    if (i > 0) text += i + 1 == choices.size() ? " or " : ", ";
    text += choices[i];
  }
  return text;
}

std::string choiceTypeName(const std::vector<std::string>& choices) {
  return fmt::format("{}", fmt::join(choices, "|"));
}

std::vector<std::string> choicesOfTypeName(const std::string& typeName) {
  std::vector<std::string> choices;
  // A plain type name such as DURATION offers no choices, and neither does a list of one, which
  // has no bar.
  if (typeName.find('|') == std::string::npos) return choices;
  for (size_t start = 0;;) {
    size_t bar = typeName.find('|', start);
    // At the last word `bar` is npos, so the length exceeds what is left and substr stops at the
    // end.
    choices.push_back(typeName.substr(start, bar - start));
    if (bar == std::string::npos) return choices;
    start = bar + 1;
  }
}

namespace {

// The long name of "-j,--jobs", as messages name the flag.
std::string shownName(const std::string& flag) { return flag.substr(flag.rfind(',') + 1); }

}  // namespace

void refuseValue(const std::string& flag, const std::string& value, const std::string& what) {
  throw CLI::ValidationError(fmt::format("invalid value \"{}\" for {}: {}", value, shownName(flag), what));
}

CLI::Option* addDurationOption(CLI::App& command, const std::string& flag, std::chrono::milliseconds& target,
                               const std::string& description) {
  // `target` is held by reference and must outlive the parse; `flag` is copied.
  auto set = [flag, &target](const std::string& text) {
    auto duration = os::parseDuration(text);
    if (!duration)
      throw CLI::ValidationError(fmt::format("{} for {}: use a number and a unit, as in 500ms, 5s, 1.5s, 2m or 1h",
                                             duration.error().message(), shownName(flag)));
    target = *duration;
  };
  return command.add_option_function<std::string>(flag, set, description)->type_name("DURATION");
}

unsigned parseCount(const std::string& flag, const std::string& text, unsigned least, unsigned most) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The `end` test refuses trailing text, as in "5x". An empty text, a minus sign or an overflow
  // already fails in from_chars.
  if (error == std::errc() && end == text.data() + text.size() && value >= least && value <= most) return value;
  refuseValue(flag, text,
              most >= static_cast<unsigned>(std::numeric_limits<int>::max())
                  ? fmt::format("use a whole number, {} or more", least)
                  : fmt::format("use a whole number from {} to {}", least, most));
}

}  // namespace ze::cli

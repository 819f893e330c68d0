// Flags whose values are checked by the tool rather than by CLI11, so that
// a refused value is told in plain words with what would be accepted:
//   invalid value "sometimes" for --restart: use no, on-failure or always
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace ze::cli {

// "a, b or c".
std::string choicesInWords(const std::vector<std::string>& choices);

// The type name a choice flag carries, "no|on-failure|always": the
// completion offers its choices, and CLI11 names it when the value is missing.
std::string choiceTypeName(const std::vector<std::string>& choices);
std::vector<std::string> choicesOfTypeName(const std::string& typeName);

// Refuses `value` of `flag` ("-j,--jobs" is named as --jobs): "invalid
// value "VALUE" for FLAG: WHAT".
[[noreturn]] void refuseValue(const std::string& flag, const std::string& value, const std::string& what);

// A flag that takes one of a few words, each standing for a value of T.
template <typename T>
CLI::Option* addChoiceOption(CLI::App& command, const std::string& flag, T& target,
                             std::vector<std::pair<std::string, T>> choices, const std::string& description) {
  std::vector<std::string> words;
  words.reserve(choices.size());
  for (const auto& choice : choices) words.push_back(choice.first);
  auto set = [flag, &target, choices = std::move(choices), words](const std::string& text) {
    for (const auto& [word, value] : choices)
      if (word == text) {
        target = value;
        return;
      }
    refuseValue(flag, text, "use " + choicesInWords(words));
  };
  return command.add_option_function<std::string>(flag, set, description)->type_name(choiceTypeName(words));
}

// A duration ("5s", "500ms", "1.5s", "2m", "1h").
CLI::Option* addDurationOption(CLI::App& command, const std::string& flag, std::chrono::milliseconds& target,
                               const std::string& description);

// `text` as a whole number from `least` to `most`, else refused.
unsigned parseCount(const std::string& flag, const std::string& text, unsigned least, unsigned most);

// A whole number from `least` to `most`.
template <typename T>
CLI::Option* addCountOption(CLI::App& command, const std::string& flag, T& target, unsigned least, unsigned most,
                            const std::string& description) {
  auto set = [flag, &target, least, most](const std::string& text) {
    target = static_cast<T>(parseCount(flag, text, least, most));
  };
  return command.add_option_function<std::string>(flag, set, description)->type_name("N");
}

}  // namespace ze::cli

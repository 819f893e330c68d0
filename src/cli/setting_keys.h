// The keys the tool reads from its settings, with their defaults: the one
// list that the config check, `ze-local config` and `ze-local doctor` use.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ze::cli {

struct SettingKey {
  std::string_view Name;
  std::string_view Default;  // as shown; empty: none
  bool Secret = false;       // shown as *** wherever it is printed
};

std::span<const SettingKey> settingKeys();

// The names alone, in the table's order.
std::vector<std::string> settingKeyNames();

}  // namespace ze::cli

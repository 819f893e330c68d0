/*
 * Pairs each known setting key with its value and origin, then renders that list as text or JSON.
 * Secrets are masked while the list is built, so both renderings receive only the mask for a
 * configured secret. The source "unset" doubles as the marker both renderers test, so its spelling
 * must match in all three functions.
 */
#include "cli/resolved_settings.h"

#include "cli/setting_keys.h"
#include "os/text/printable.h"

#include <fmt/format.h>

namespace ze::cli {

namespace {

constexpr std::string_view masked = "***";

}  // namespace

std::vector<ResolvedSetting> resolveSettings(const Settings& settings) {
  std::vector<ResolvedSetting> resolved;
  for (const SettingKey& key : settingKeys()) {
    ResolvedSetting setting{.Key = std::string(key.Name), .Value = {}, .Source = settings.sourceOf(key.Name)};
    if (auto value = settings.find(key.Name)) {
      // An empty secret stays empty, which shows that it is set but blank.
      setting.Value = key.Secret && !value->empty() ? std::string(masked) : *value;
    } else if (!key.Default.empty()) {
      setting.Value = key.Default;
      setting.Source = "default";
    } else {
      setting.Source = "unset";
    }
    resolved.push_back(std::move(setting));
  }
  return resolved;
}

std::string settingsText(const std::vector<ResolvedSetting>& settings) {
  std::string text;
  for (const ResolvedSetting& setting : settings) {
    if (setting.Source == "unset")
      text += fmt::format("  {} is not set\n", setting.Key);
    else
      text += fmt::format("  {} = {} ({})\n", setting.Key, os::printable(setting.Value), os::printable(setting.Source));
  }
  return text;
}

json::Value settingsJSON(const std::vector<ResolvedSetting>& settings) {
  json::Array list;
  for (const ResolvedSetting& setting : settings) {
    // Null tells an unset key from one set to an empty string.
    json::Value value = setting.Source == "unset" ? json::Value(nullptr) : json::Value(setting.Value);
    list.emplace_back(json::Object{{"key", setting.Key}, {"value", value}, {"source", setting.Source}});
  }
  return list;
}

}  // namespace ze::cli

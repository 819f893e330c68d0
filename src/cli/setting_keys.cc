/*
 * Holds the table of settings and hands it out whole as a span or as a list of names.
 */
#include "cli/setting_keys.h"

namespace ze::cli {

namespace {

// Secret is false unless a row sets it, so a new key with a confidential value must set it here,
// as token does.
constexpr SettingKey keys[] = {
    {.Name = "server", .Default = ""},
    {.Name = "username", .Default = "core"},
    {.Name = "low_speed_time", .Default = "60"},
    {.Name = "token", .Default = "", .Secret = true},
    {.Name = "token_file", .Default = ""},
    {.Name = "capture_memory", .Default = "64MiB"},
    {.Name = "follow", .Default = "false"},
    {.Name = "logs", .Default = "false"},
    {.Name = "update", .Default = "false"},
};

}  // namespace

std::span<const SettingKey> settingKeys() { return keys; }

std::vector<std::string> settingKeyNames() {
  std::vector<std::string> names;
  for (const SettingKey& key : keys) names.emplace_back(key.Name);
  return names;
}

}  // namespace ze::cli

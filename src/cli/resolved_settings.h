// Every setting the tool reads, with the value in force and where it came
// from, for `ze-local config` and `ze-local doctor`.
#pragma once

#include "cli/config.h"
#include "json/value.h"

#include <string>
#include <vector>

namespace ze::cli {

struct ResolvedSetting {
  std::string Key;
  std::string Value;   // secrets as ***; empty when unset
  std::string Source;  // "the config file PATH", "the environment variable NAME", "default" or "unset"
};

std::vector<ResolvedSetting> resolveSettings(const Settings& settings);

// "  server = forge.example.com (the config file ~/.ze-local.yaml)", one line each.
std::string settingsText(const std::vector<ResolvedSetting>& settings);

// [{"key": ..., "value": ..., "source": ...}, ...]
json::Value settingsJSON(const std::vector<ResolvedSetting>& settings);

}  // namespace ze::cli

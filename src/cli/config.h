// The configuration loader and the settings the rest of the program reads.
//
// A configuration file is optional and its absence, or any fault in it, is
// never an error: the run goes on with no file values, and a file that was
// named or found but not used is named in a warning. Every setting can be
// given, or overridden, through the environment as ZE_LOCAL_<KEY>; the prefix
// keeps unrelated variables (SERVER, USERNAME, ...) from turning into
// settings.
#pragma once

#include "config/formats.h"
#include "os/error.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ze::cli {

using config::ConfigFormat;
using config::ConfigValues;

// Looks up one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment.
EnvironmentLookup processEnvironment();

// The variable that overrides `key`: "ZE_LOCAL_" and the key upper-cased,
// with "." and "-" turned into "_" ("db.port" -> ZE_LOCAL_DB_PORT).
std::string environmentName(std::string_view key);

// The variables of the settings that hold credentials (the token and its
// file), which no program the tool runs is to get.
std::vector<std::string> credentialVariables();

class Settings {
 public:
  explicit Settings(ConfigValues fileValues = {}, EnvironmentLookup environment = processEnvironment(),
                    std::string filePath = {});

  // The value of `key` (case-insensitive): its environment variable when that
  // is set, else the file's value, else nullopt. A variable that is set but
  // empty counts as unset, so `ZE_LOCAL_SERVER=` cannot blank out a file's
  // value by accident.
  std::optional<std::string> find(std::string_view key) const;

  std::string getString(std::string_view key, std::string_view fallback = {}) const;

  // Where the value of `key` comes from, for messages: "the environment
  // variable ZE_LOCAL_SERVER" or "the config file PATH"; empty when unset.
  std::string sourceOf(std::string_view key) const;

  const ConfigValues& fileValues() const { return fileValues_; }
  // The file the values were read from; empty when none was.
  const std::string& filePath() const { return filePath_; }

 private:
  ConfigValues fileValues_;
  EnvironmentLookup environment_;
  std::string filePath_;
};

// Loads the configuration before a subcommand runs.
//
// With `cfgFile` given, reads exactly that file in the format its extension
// names (see formatForExtension); a name without a known extension is not
// read. Otherwise searches the home directory ($HOME made absolute and
// cleaned) for ".ze-local." followed by json, toml, yaml, yml, properties,
// props, prop, hcl, tfvars, dotenv, env, ini, in that order, then for
// ".ze-local" alone; the first that exists and is not a folder is read as
// YAML whatever its extension.
//
// When a file is read and parses, writes "Using config file: PATH" to
// standard error, PATH being `cfgFile` exactly as given or the home
// directory joined with the file's name, then a warning for each key that
// no command reads, with the known key it is closest to. A --config file
// that is missing, has no known extension, cannot be read or does not
// parse, and a home file that cannot be read or parsed, gives a warning
// line naming it and why, and settings without file values; so does a file
// over 1 MiB, which is not parsed: "warning: the config file PATH is not
// read: the file is larger than the limit of 1 MiB".
//
// Fails only when `cfgFile` is empty and HOME is unset or empty, with
// "$HOME is not defined"; the caller tells it and decides the exit status.
Result<Settings> initConfig(const std::string& cfgFile);
Result<Settings> initConfig(const std::string& cfgFile, const EnvironmentLookup& environment);

}  // namespace ze::cli

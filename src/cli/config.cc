#include "cli/config.h"

#include "cli/did_you_mean.h"
#include "cli/setting_keys.h"
#include "os/ascii_case.h"
#include "os/console.h"
#include "os/file_path.h"
#include "os/file_system.h"
#include "os/printable.h"
#include "os/read_file.h"

#include <fmt/ranges.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace ze::cli {

namespace {

constexpr std::string_view environmentPrefix = "ZE_LOCAL_";
constexpr std::string_view configBaseName = ".ze-local";
// The home directory is searched for the base name with each of these, in
// this order, before the base name alone.
constexpr std::string_view searchedExtensions[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                                   "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

std::string absolutePath(const std::string& path) {
  if (path.starts_with('/')) return os::cleanPath(path);
  auto cwd = os::currentDirectory();
  return os::cleanPath(cwd ? os::joinPath(*cwd, path) : path);
}

// A config file in the home folder must be a regular file (a link to one is
// fine: the folder is the user's own). Anything else, a FIFO above all,
// could stall every command before it starts.
bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
// A config file, from the home folder or named by --config, is read up to
// this. The settings take a few hundred bytes; anything near the cap is no
// settings file, and parsing it could cost far more memory and time than
// its size before any command runs.
constexpr std::size_t maxConfigBytes = std::size_t{1} << 20;

// The text after the last "." of the file's own name (not of a folder above it).
std::string_view extensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

struct ConfigSource {
  std::string Path;  // as it is opened and reported
  ConfigFormat Format;
  bool InHome = false;  // found in the home folder, not named by --config
};

// The first candidate in the home directory, if any.
std::optional<ConfigSource> searchHome(const std::string& home) {
  std::vector<std::string> names;
  for (std::string_view ext : searchedExtensions) names.push_back(fmt::format("{}.{}", configBaseName, ext));
  names.emplace_back(configBaseName);
  for (const std::string& name : names) {
    std::string path = os::joinPath(home, name);
    if (isRegularFile(path)) return ConfigSource{path, ConfigFormat::yaml, true};
  }
  return std::nullopt;
}

// How the file is named in warnings: as written for --config, with "~" for
// the home folder otherwise.
std::string shownPath(const ConfigSource& source, const std::string& home) {
  if (source.InHome && !home.empty() && source.Path.starts_with(home + "/"))
    return os::printable("~" + source.Path.substr(home.size()));
  return os::printable(source.Path);
}

void warn(const std::string& text) { os::console::writeErr(fmt::format("warning: {}\n", text)); }

// The file's values when it can be read and parses. Otherwise the run goes
// on without them, and the user is told why, since the settings they wrote
// are then not in force.
std::optional<ConfigValues> load(const ConfigSource& source, const std::string& shown) {
  if (!source.InHome && ::access(source.Path.c_str(), F_OK) != 0 && errno == ENOENT) {
    warn(fmt::format("the config file {} named by --config does not exist", shown));
    return std::nullopt;
  }
  // --config may name a FIFO on purpose (`--config <(...)`); the home file,
  // checked again as it is opened, may not.
  auto text = os::readFile(source.Path, maxConfigBytes, source.InHome ? os::FileKinds::regular : os::FileKinds::any);
  if (!text) {
    // Past the cap the file is not looked at: a settings file is small.
    if (os::isTooLarge(text.error()))
      warn(fmt::format("the config file {} is not read: {}", shown, os::printable(text.error().cause()->message())));
    else
      warn(fmt::format("the config file {} cannot be read: {}", shown, os::printable(text.error().message())));
    return std::nullopt;
  }
  auto values = config::parseConfig(*text, source.Format);
  if (!values) {
    warn(fmt::format("the config file {} cannot be parsed{}: {}; its settings are not used", shown,
                     source.InHome ? " as YAML" : "", os::printable(values.error().message())));
    return std::nullopt;
  }
  return std::move(*values);
}

// A key the tool never reads is most often a typo of one it does.
void warnOfUnknownKeys(const ConfigValues& values, const std::string& shown) {
  const std::vector<std::string> known = settingKeyNames();
  for (const auto& entry : values) {
    const std::string& key = entry.first;
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    auto closest = closestMatch(key, known);
    warn(fmt::format("unknown key \"{}\" in {}{}", os::printable(key), shown,
                     closest ? fmt::format("; did you mean \"{}\"?", *closest) : ""));
  }
}

}  // namespace

EnvironmentLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::string environmentName(std::string_view key) {
  std::string name(environmentPrefix);
  for (char c : key)
    name += (c == '.' || c == '-') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::vector<std::string> credentialVariables() {
  constexpr std::string_view credentialKeys[] = {"token", "token_file"};
  std::vector<std::string> names;
  for (std::string_view key : credentialKeys) names.push_back(environmentName(key));
  return names;
}

Settings::Settings(ConfigValues fileValues, EnvironmentLookup environment, std::string filePath)
    : fileValues_(std::move(fileValues)), environment_(std::move(environment)), filePath_(std::move(filePath)) {}

std::optional<std::string> Settings::find(std::string_view key) const {
  if (environment_) {
    auto fromEnvironment = environment_(environmentName(key));
    if (fromEnvironment && !fromEnvironment->empty()) return fromEnvironment;
  }
  auto entry = fileValues_.find(os::asciiLower(key));
  if (entry == fileValues_.end()) return std::nullopt;
  return entry->second;
}

std::string Settings::getString(std::string_view key, std::string_view fallback) const {
  return find(key).value_or(std::string(fallback));
}

std::string Settings::sourceOf(std::string_view key) const {
  if (environment_) {
    auto fromEnvironment = environment_(environmentName(key));
    if (fromEnvironment && !fromEnvironment->empty()) return "the environment variable " + environmentName(key);
  }
  if (fileValues_.contains(os::asciiLower(key))) return "the config file " + filePath_;
  return {};
}

Result<Settings> initConfig(const std::string& cfgFile) { return initConfig(cfgFile, processEnvironment()); }

Result<Settings> initConfig(const std::string& cfgFile, const EnvironmentLookup& environment) {
  std::optional<ConfigSource> source;
  std::string home;
  if (!cfgFile.empty()) {
    if (auto format = config::formatForExtension(extensionOf(cfgFile)))
      source = ConfigSource{cfgFile, *format};
    else
      warn(fmt::format("the config file {} is not read: its name does not end in .{}", os::printable(cfgFile),
                       fmt::join(searchedExtensions, ", .")));
  } else {
    auto homeValue = environment("HOME");
    if (!homeValue || homeValue->empty()) return fail("$HOME is not defined");
    home = absolutePath(*homeValue);
    source = searchHome(home);
  }

  ConfigValues values;
  std::string path;
  if (source) {
    const std::string shown = shownPath(*source, home);
    if (auto loaded = load(*source, shown)) {
      values = std::move(*loaded);
      path = source->Path;
      os::console::writeErr(fmt::format("Using config file: {}\n", source->Path));
      warnOfUnknownKeys(values, shown);
    }
  }
  return Settings(std::move(values), environment, std::move(path));
}

}  // namespace ze::cli

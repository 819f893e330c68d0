#include "cli/config.h"

#include "os/ascii_case.h"
#include "os/console.h"
#include "os/file_system.h"
#include "os/regular_file.h"
#include "os/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The lexically shortest path naming the same place: repeated slashes, "."
// elements and ".." after a name are removed, and so is a trailing slash.
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing is above the root
    }
    parts.push_back(part);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += parts[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

std::string joinPath(const std::string& folder, std::string_view name) {
  return folder.ends_with('/') ? folder + std::string(name) : folder + "/" + std::string(name);
}

std::string absolutePath(const std::string& path) {
  if (path.starts_with('/')) return cleanPath(path);
  auto cwd = os::currentDirectory();
  return cleanPath(cwd ? joinPath(*cwd, path) : path);
}

// A config file in the home folder must be a regular file (a link to one is
// fine: the folder is the user's own). Anything else, a FIFO above all,
// could stall every command before it starts.
bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
constexpr std::size_t maxHomeConfigBytes = 64 * 1024 * 1024;

Result<std::string> readWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno(errno, "open", path));
  std::string text;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno(errno, "read", path));
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// The text after the last "." of the file's own name (not of a folder above it).
std::string_view extensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

struct ConfigSource {
  std::string path;  // as it is opened and reported
  ConfigFormat format;
  bool inHome = false;  // found in the home folder, not named by --config
};

// The first candidate in the home directory, if any.
std::optional<ConfigSource> searchHome(const std::string& home) {
  std::vector<std::string> names;
  for (std::string_view ext : searchedExtensions) names.push_back(fmt::format("{}.{}", configBaseName, ext));
  names.emplace_back(configBaseName);
  for (const std::string& name : names) {
    std::string path = joinPath(home, name);
    if (isRegularFile(path)) return ConfigSource{path, ConfigFormat::yaml, true};
  }
  return std::nullopt;
}

// The file's values when it can be read and parses, else nothing.
std::optional<ConfigValues> load(const ConfigSource& source) {
  // --config may name a FIFO on purpose (`--config <(...)`); the home file,
  // checked again as it is opened, may not.
  auto text = source.inHome ? os::readRegularFile(source.path, maxHomeConfigBytes) : readWholeFile(source.path);
  if (!text) return std::nullopt;
  auto values = parseConfig(*text, source.format);
  if (!values) return std::nullopt;
  return std::move(*values);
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
  if (!cfgFile.empty()) {
    if (auto format = formatForExtension(extensionOf(cfgFile))) source = ConfigSource{cfgFile, *format};
  } else {
    auto home = environment("HOME");
    if (!home || home->empty()) return fail("$HOME is not defined");
    source = searchHome(absolutePath(*home));
  }

  ConfigValues values;
  std::string path;
  if (source) {
    if (auto loaded = load(*source)) {
      values = std::move(*loaded);
      path = source->path;
      console::writeErr(fmt::format("Using config file: {}\n", source->path));
    }
  }
  return Settings(std::move(values), environment, std::move(path));
}

}  // namespace ze::cli

/*
 * Saves what each repository's last build left behind and reads it back in a later run.
 * loadWorkspaceState takes the file whole or not at all: the first thing that does not fit returns
 * an empty state with a Problem line. StateFile keeps the state in memory, and put changes one
 * entry and rewrites the whole file through stateDocument. stateDocument and readEntry are two
 * halves of one format, so a key renamed in one has to change in the other.
 */
#include "builder/workspace_state.h"

#include "json/reader.h"
#include "json/writer.h"
#include "os/file_writer.h"
#include "os/read_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>

namespace ze::builder {

namespace {

constexpr int stateVersion = 1;
// A state file is a few hundred bytes per repository.
constexpr std::size_t maxStateBytes = std::size_t{64} << 20;

std::string kindOf(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "folder";
  // Other kinds are told apart by their file type bits in octal: a FIFO gives "mode-10000".
  return fmt::format("mode-{:o}", mode & S_IFMT);
}

// A member of another type is treated like a missing one. The pointer leads into `object` and
// lasts only as long as that value does.
const std::string* textMember(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member && member->isString() ? &member->asString() : nullptr;
}

// One repository's entry; nullopt when any of it is not as written.
std::optional<RepositoryState> readEntry(const json::Value& entry) {
  if (!entry.isObject()) return std::nullopt;
  RepositoryState state;
  const std::string* shortName = textMember(entry, "short_name");
  const std::string* source = textMember(entry, "source");
  const std::string* recipe = textMember(entry, "recipe");
  const json::Value* built = entry.find("built");
  const json::Value* port = entry.find("port");
  const json::Value* outputs = entry.find("outputs");
  // A missing key is refused even where null is allowed: "port" has to be there, which is why
  // stateDocument writes null for a repository without one.
  if (!shortName || !source || !recipe || !built || !built->isBool() || !port || !outputs || !outputs->isObject())
    return std::nullopt;
  if (port->isNumber()) {
    double number = port->asNumber();
    // The range is checked before the cast, since converting a double that int cannot hold is
    // undefined. 8080 passes; 0, 65536 and 8080.5 do not.
    if (number < 1 || number > 65535 || std::floor(number) != number) return std::nullopt;
    state.Port = static_cast<int>(number);
  } else if (!port->isNull()) {
    return std::nullopt;
  }
  for (const auto& [path, stamp] : outputs->asObject()) {
    if (!stamp.isString()) return std::nullopt;
    state.Outputs[path] = stamp.asString();
  }
  state.ShortName = *shortName;
  state.Source = *source;
  state.Recipe = *recipe;
  state.Built = built->asBool();
  return state;
}

std::string corrupt(const std::string& path, std::string_view why) {
  return fmt::format("Building everything: the state file {} is corrupt ({})", path, why);
}

}  // namespace

std::optional<std::string> outputStamp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  // A 12-byte file modified 5 ns after second 90, on device 8 with inode 3, gives "file 12
  // 90.000000005 8:3". Without the padding to nine digits, those 5 ns would read as ".5".
  return fmt::format("{} {} {}.{:09} {}:{}", kindOf(st.st_mode), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_dev, st.st_ino);
}

LoadedState loadWorkspaceState(const std::string& path, const std::string& workspace) {
  struct stat st {};
  // Only a file that is not there gets this line; after another lstat failure readFile is still
  // tried, and its error is reported as corruption.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
    return {{}, fmt::format("Building everything: no state file from an earlier --update ({})", path)};
  auto text = os::readFile(path, maxStateBytes);
  if (!text) return {{}, corrupt(path, text.error().message())};
  auto document = json::parse(*text);
  if (!document) return {{}, corrupt(path, document.error().message())};
  const json::Value* version = document->find("version");
  if (!version || !version->isNumber()) return {{}, corrupt(path, "no version")};
  // Checked before the members below, as another version may lay them out differently.
  if (version->asNumber() != stateVersion)
    return {{}, fmt::format("Building everything: the state file {} has version {}, which this ze-local does not know",
                            path, json::writeIndented(*version))};
  const std::string* owner = textMember(*document, "workspace");
  if (!owner) return {{}, corrupt(path, "no workspace")};
  if (*owner != workspace)
    return {{}, fmt::format("Building everything: the state file {} was written for another workspace ({})", path,
                            *owner)};
  const json::Value* repositories = document->find("repositories");
  if (!repositories || !repositories->isObject()) return {{}, corrupt(path, "no repositories")};
  LoadedState loaded;
  for (const auto& [name, entry] : repositories->asObject()) {
    auto state = readEntry(entry);
    // One bad entry discards those already read, so a partial state is not returned.
    if (!state) return {{}, corrupt(path, fmt::format("unreadable entry \"{}\"", name))};
    loaded.State[name] = std::move(*state);
  }
  return loaded;
}

std::string stateDocument(const WorkspaceState& state, const std::string& workspace) {
  json::Object repositories;
  for (const auto& [name, entry] : state) {
    json::Object outputs;
    for (const auto& [path, stamp] : entry.Outputs) outputs[path] = stamp;
    repositories[name] = json::Object{
        {"built", entry.Built},
        {"outputs", std::move(outputs)},
        {"port", entry.Port ? json::Value(*entry.Port) : json::Value(nullptr)},
        {"recipe", entry.Recipe},
        {"short_name", entry.ShortName},
        {"source", entry.Source},
    };
  }
  json::Object document{{"repositories", std::move(repositories)},
                        {"version", stateVersion},
                        {"workspace", workspace}};
  return json::writeIndented(json::Value(std::move(document))) + "\n";
}

std::optional<RepositoryState> StateFile::find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto entry = state_.find(name);
  if (entry == state_.end()) return std::nullopt;
  // A copy, so a later put cannot change what the caller holds.
  return entry->second;
}

Status StateFile::put(const std::string& name, std::optional<RepositoryState> entry) {
  std::lock_guard lock(mutex_);
  if (entry)
    state_[name] = std::move(*entry);
  else
    state_.erase(name);
  // Saved with the lock still held, so a job with an older state cannot overwrite a newer file. If
  // the write fails, the change stays in memory and goes out with the next put.
  return save();
}

WorkspaceState StateFile::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Status StateFile::save() const { return os::replaceFile(path_, stateDocument(state_, workspace_), 0644); }

}  // namespace ze::builder

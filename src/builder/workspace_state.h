// What `localbuild --update` remembers between runs, in one file in bin/:
// for each repository its port, the source and recipe of its last build and
// the outputs that build left in bin/. A file that cannot be trusted (gone,
// corrupt, of another version or another workspace) is no error: the run
// builds everything and says why.
#pragma once

#include "os/error.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ze::builder {

struct RepositoryState {
  std::string ShortName;
  std::optional<int> Port = {};  // while it is a service
  bool Built = false;       // its last build ran without a failure
  std::string Source = {};  // sourceIdentity() at that build; empty when unknown
  std::string Recipe = {};
  std::map<std::string, std::string> Outputs = {};  // path in bin/ -> outputStamp()
};

using WorkspaceState = std::map<std::string, RepositoryState>;

// What identifies the entry that a build left at `path`: its kind, size,
// modification time and inode, read without following a link. nullopt when
// nothing (or a link) is there.
std::optional<std::string> outputStamp(const std::string& path);

struct LoadedState {
  WorkspaceState State;
  // Empty when the file was usable; otherwise the line that says why
  // everything is built.
  std::string Problem;
};

// Reads the state file `path`, written for the workspace `workspace`.
LoadedState loadWorkspaceState(const std::string& path, const std::string& workspace);

// The state of the running build, kept in memory and written whole to its
// file at each change, atomically. Safe to call from several jobs at once.
class StateFile {
 public:
  StateFile(std::string path, std::string workspace, WorkspaceState state)
      : path_(std::move(path)), workspace_(std::move(workspace)), state_(std::move(state)) {}

  std::optional<RepositoryState> find(const std::string& name) const;
  // Sets (or, with nullopt, drops) the entry of `name` and writes the file.
  Status put(const std::string& name, std::optional<RepositoryState> entry);
  WorkspaceState snapshot() const;

 private:
  Status save() const;  // with mutex_ held

  std::string path_;
  std::string workspace_;
  WorkspaceState state_;
  mutable std::mutex mutex_;
};

// The document the state file holds (for tests and the writer).
std::string stateDocument(const WorkspaceState& state, const std::string& workspace);

}  // namespace ze::builder

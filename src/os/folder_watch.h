// Changes to the entries of one folder, through inotify: an entry written
// and closed, or moved into the folder (as `mv` and an atomic replace by
// rename do). The descriptor is non-blocking and meant for an event loop;
// nothing below the folder is watched.
#pragma once

#include "os/error.h"
#include "os/unique_fd.h"

#include <string>
#include <vector>

namespace ze::os {

class FolderWatch {
 public:
  static Result<FolderWatch> create(const std::string& folder);

  // Readable while changes wait to be taken.
  int fd() const { return fd_.get(); }
  // The names of the entries changed since the last call, in the order the
  // system told them, each once; empty when none. When the system dropped
  // events (its queue overflowed), `overflowed()` says so until the next call.
  std::vector<std::string> takeChanges();
  bool overflowed() const { return overflowed_; }

 private:
  explicit FolderWatch(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
  bool overflowed_ = false;
};

}  // namespace ze::os

// Writing a tree of files into one folder, and nowhere else. The folder is
// held open and everything inside it is reached relative to that descriptor
// (openat, mkdirat, renameat), so a link at the folder or inside it is never
// followed: a file is written under a temporary name and renamed over its
// entry, which replaces a link or another name of the same file left there
// instead of writing through it.
#pragma once

#include "os/error.h"
#include "os/unique_fd.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace ze::os {

class FolderWriter {
 public:
  // Opens the folder `path`, making it (and its missing parents, with mode
  // 0755 less the umask) when it is not there. A link at `path` is refused:
  // "open PATH: is a symbolic link".
  static Result<FolderWriter> open(const std::string& path);

  // The folder `name` (one plain name) inside this one, made when missing;
  // a link there is refused as open() refuses one.
  Result<FolderWriter> subfolder(std::string_view name) const;

  // `text` as the whole file `name`, with `mode` less the umask.
  Status writeFile(std::string_view name, std::string_view text, mode_t mode) const;

  // A copy of the regular file `source` (a link there is refused) as the
  // file `name`, streamed, with `mode` less the umask.
  Status copyFile(std::string_view name, const std::string& source, mode_t mode) const;

  const std::string& path() const { return path_; }

 private:
  FolderWriter(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string pathOf(std::string_view name) const;
  // Writes through `fill` into a temporary file, then renames it to `name`.
  template <typename Fill>
  Status replaceFile(std::string_view name, mode_t mode, Fill fill) const;

  std::string path_;
  UniqueFd fd_;
};

}  // namespace ze::os

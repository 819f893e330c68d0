// Writing a whole file from the tool's own output (a rewritten config, the
// Caddyfile), with every failure reported, the close's included.
#pragma once

#include "os/error.h"
#include "os/unique_fd.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace ze::os {

// A file created or truncated for writing, written piece by piece.
class FileWriter {
 public:
  // Creates `path` with `mode` (less the umask) or truncates it, keeping
  // the mode of an existing file. O_NOFOLLOW: a link left at `path` is
  // refused, never written through; O_NONBLOCK: a FIFO there without a
  // reader is refused rather than waited on. "open PATH: REASON".
  static Result<FileWriter> create(const std::string& path, mode_t mode);

  // All of `text`, or "write PATH: REASON".
  Status write(std::string_view text);

  // Closes the file: "close PATH: REASON" when that fails, since the data
  // may then not have reached it.
  Status finish();

  const std::string& path() const { return path_; }

 private:
  FileWriter(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  UniqueFd fd_;
};

// `text` as the whole content of `path`, as FileWriter writes it.
Status writeFile(const std::string& path, std::string_view text, mode_t mode);

}  // namespace ze::os

namespace ze::os {

// `text` as the whole content of `path`, replacing it at once: written to
// PATH.tmp (a leftover one replaced, a link there removed, not followed)
// and renamed over `path`, so a reader, or a run ended halfway, sees the
// old file or the new one, never a part. A link at `path` is replaced
// itself, never written through.
Status replaceFile(const std::string& path, std::string_view text, mode_t mode);

}  // namespace ze::os

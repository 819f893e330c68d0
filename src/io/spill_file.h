// The one unlinked temporary file that captured output spills to (O_TMPFILE
// under TMPDIR, /tmp when unset). Streams append to regions of their own
// (never sharing a page) and read them back at fixed offsets, so a reader on
// another thread never meets the writer's file position; a region read for
// the last time is given back to the file system. One descriptor serves
// every stream, however many there are.
#pragma once

#include "os/error.h"
#include "os/unique_fd.h"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ze::io {

using os::UniqueFd;

class SpillFile {
 public:
  struct Written {
    size_t Length = 0;               // how many bytes went in, from the start of the data
    std::optional<os::Error> Error;  // why the rest did not
  };

  // Opens the file on first use; a failed open is tried again next time.
  Status open();
  // Takes `length` bytes (whole pages) of address space, past everything
  // taken before. The file is sparse: space never written costs nothing.
  off_t reserve(size_t length);
  // Writes `data` at `offset`, inside space the caller reserved.
  Written write(off_t offset, std::string_view data);
  // Copies `length` bytes from `offset` to `fd`.
  Status copyTo(int fd, off_t offset, size_t length) const;
  // Frees the disk space of a region that nobody reads any more.
  void release(off_t offset, size_t length);

 private:
  Status copyThroughBuffer(int fd, off_t offset, size_t length) const;

  UniqueFd fd_;
  std::string folder_;  // where it was opened, for messages
  off_t end_ = 0;
};

}  // namespace ze::io

// A child's captured output stream. The first `memoryLimit` bytes stay in
// memory; the rest goes to an unlinked temporary file, so a chatty child
// costs bounded memory and no byte is lost.
#pragma once

#include "os/error.h"
#include "os/unique_fd.h"

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace ze::os {

class CapturedOutput {
 public:
  static constexpr size_t defaultMemoryLimit = 4 << 20;
  explicit CapturedOutput(size_t memoryLimit = defaultMemoryLimit) : memoryLimit_(memoryLimit) {}

  // Reads what `fd` has now. Gives false at end of stream.
  Result<bool> readFrom(int fd);
  // Writes everything captured to `fd`, in order.
  Status writeTo(int fd) const;
  size_t size() const { return memory_.size() + spilled_; }
  bool spilled() const { return static_cast<bool>(spill_); }

 private:
  void growPipe(int fd);
  Status append(const char* data, size_t length);
  Status spill(const char* data, size_t length);
  Status copySpill(int fd, off_t offset) const;

  size_t memoryLimit_;
  std::string memory_;
  UniqueFd spill_;
  size_t spilled_ = 0;
  bool pipeGrown_ = false;
};

}  // namespace ze::os

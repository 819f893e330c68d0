// A child's captured output stream. What it writes is kept in memory while
// its budget (shared with the other streams of the run) has room; past that
// the largest streams move to the shared spill file and write there. No byte
// is lost while memory or the file can take it. When neither can (the file
// cannot be made or is full), the stream keeps its beginning, as much as the
// free memory holds and at least CaptureBudget::alwaysKept bytes, and drops
// the rest, counting it: it goes on reading, so the child never meets a
// closed pipe.
#pragma once

#include "io/capture_budget.h"
#include "os/error.h"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace ze::io {

class CapturedOutput {
 public:
  // A stream with a budget of its own.
  explicit CapturedOutput(size_t memoryLimit = CaptureBudget::defaultLimit);
  // A stream that shares `budget` with others.
  explicit CapturedOutput(std::shared_ptr<CaptureBudget> budget);
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  ~CapturedOutput();

  // Reads what `fd` has now. Gives false at end of stream; fails only when
  // reading does. Either ends the stream.
  Result<bool> readFrom(int fd);
  // Keeps `data`, as readFrom keeps what it reads: for a caller that reads
  // the stream itself.
  void append(std::string_view data);
  // Takes no more input. The budget never moves an ended stream, so another
  // thread may then print it. Reaching the end of the stream ends it too.
  void end();
  // Writes everything kept to `fd`, in order.
  Status writeTo(int fd) const;
  // The bytes kept, which writeTo writes.
  size_t size() const { return spilledSize_ + memorySize_; }
  bool spilled() const { return spilledSize_ > 0; }
  // The bytes that could not be kept: everything after the first of them.
  size_t dropped() const { return dropped_; }
  // Why the spill file failed this stream, once it has.
  const std::optional<Error>& spillError() const { return spillError_; }

 private:
  friend class CaptureBudget;
  struct Block;
  struct Extent {
    off_t Offset;
    size_t Length;
  };
  enum class Place {
    memory,  // may still be moved to the file
    file,    // writes to the file; holds no memory
    pinned,  // the file failed it: memory only, while the budget has room
  };

  ssize_t readSome(int fd);
  ssize_t readChunks(int fd, size_t waiting);
  std::optional<ssize_t> readIntoMemory(int fd, size_t waiting);
  size_t bytesWaiting(int fd);
  void outran(int fd);
  size_t keepInMemory(std::string_view data);
  size_t fillLastBlock(std::string_view data);
  size_t nextBlockCapacity() const;
  size_t writeToFile(std::string_view data);
  void reserveRegion();
  void record(off_t offset, size_t length);
  // For the budget: moves what memory holds to the file, in order, and gives
  // the memory freed.
  size_t moveToFile();
  bool movable() const { return !ended_ && place_ == Place::memory; }
  size_t memoryLimit() const { return busy_ ? CaptureBudget::busyStreamLimit : CaptureBudget::streamLimit; }

  std::shared_ptr<CaptureBudget> budget_;
  std::vector<Block> memory_;  // after the spilled part
  size_t memorySize_ = 0;
  size_t charged_ = 0;     // the blocks' capacity, counted in the budget
  size_t budgetSlot_ = 0;  // where the budget's list holds it; guarded by the budget's lock
  std::vector<Extent> extents_;
  size_t spilledSize_ = 0;
  off_t regionAt_ = 0;  // where the next spilled byte goes
  size_t regionLeft_ = 0;
  Place place_ = Place::memory;
  bool ended_ = false;  // guarded by the budget's lock
  std::optional<Error> spillError_;
  size_t dropped_ = 0;
  size_t pipeSize_ = 0;  // what the pipe holds at most, once known
  bool busy_ = false;    // the child has waited for a full pipe
};

}  // namespace ze::io

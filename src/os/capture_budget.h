// One bound on the memory that every captured output stream of a run holds
// together, whatever the number of streams. A stream that needs room past it
// makes the largest streams move what they hold to the shared spill file,
// and those streams write there from then on. A stream alone holds at most
// `streamLimit` (4 MiB) in memory: past that it is plainly chatty, and writing
// it to the file as it comes costs less than copying it into memory first and
// moving it later in one long write. When the file fails too (no
// such folder, a full disk), memory stays within the bound and the streams
// that find no room drop what they cannot keep (see CapturedOutput).
//
// The streams of one budget are filled from one thread. A stream that has
// reached its end is no longer moved, so it may be printed from any thread;
// the budget's own state is locked, so a stream may end its life on any
// thread too.
#pragma once

#include "os/spill_file.h"

#include <cstddef>
#include <mutex>
#include <vector>

namespace ze::os {

class CapturedOutput;

class CaptureBudget {
 public:
  static constexpr size_t defaultLimit = size_t{64} << 20;
  static constexpr size_t streamLimit = size_t{4} << 20;

  explicit CaptureBudget(size_t limit = defaultLimit) : limit_(limit) {}
  CaptureBudget(const CaptureBudget&) = delete;
  CaptureBudget& operator=(const CaptureBudget&) = delete;

  size_t limit() const { return limit_; }
  // The memory the streams hold now.
  size_t used() const;

 private:
  friend class CapturedOutput;

  void enter(CapturedOutput& stream);
  void leave(CapturedOutput& stream);
  // Gives `stream` between `least` and `wanted` bytes more memory, after
  // moving the largest movable streams (`stream` itself last of all) to the
  // spill file as far as needed; 0 when that cannot make room. The caller
  // checks whether `stream` was moved meanwhile.
  size_t take(CapturedOutput& stream, size_t least, size_t wanted);
  // Marks `stream` as ended: it is moved no more.
  void end(CapturedOutput& stream);
  // Opened, reserved and written only from the filling thread; read and
  // released from any, each stream within its own regions.
  SpillFile& file() { return file_; }

  CapturedOutput* largestMovable(CapturedOutput& requester) const;

  const size_t limit_;
  mutable std::mutex mutex_;
  size_t used_ = 0;
  std::vector<CapturedOutput*> streams_;
  SpillFile file_;
};

}  // namespace ze::os

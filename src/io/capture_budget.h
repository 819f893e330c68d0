// One bound on the memory that every captured output stream of a run holds
// together, whatever the number of streams. A stream that needs room past it
// makes the largest streams move what they hold to the shared spill file,
// and those streams write there from then on. A stream alone holds at most
// `streamLimit` (4 MiB) in memory: past that it is plainly chatty, and writing
// it to the file as it comes costs less than copying it into memory first and
// moving it later in one long write. A stream that has outrun its pipe (the
// child waited for the capture) is known to be chatty sooner, and goes to the
// file past `busyStreamLimit`, a grown pipeful.
//
// When the file fails (no such folder, a full disk), a stream the file
// failed keeps what the free memory has room for, and its first `alwaysKept`
// bytes even past the bound; what finds no room is dropped (see
// CapturedOutput).
//
// The streams of one budget are filled from one thread. A stream that has
// reached its end is no longer moved, so it may be printed from any thread;
// the budget's own state is locked, so a stream may end its life on any
// thread too.
#pragma once

#include "io/spill_file.h"

#include <cstddef>
#include <mutex>
#include <vector>

namespace ze::io {

class CapturedOutput;

class CaptureBudget {
 public:
  static constexpr size_t defaultLimit = size_t{64} << 20;
  static constexpr size_t streamLimit = size_t{4} << 20;
  static constexpr size_t busyStreamLimit = size_t{1} << 20;
  static constexpr size_t alwaysKept = size_t{64} << 10;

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
  // spill file as far as needed. A stream the file failed may get less, down
  // to 0 (see keepUnspillable). 0 too when `stream` was moved to the file
  // meanwhile, which the caller checks.
  size_t take(CapturedOutput& stream, size_t least, size_t wanted);
  // Marks `stream` as ended: it is moved no more.
  void end(CapturedOutput& stream);
  // Opened, reserved and written only from the filling thread; read and
  // released from any, each stream within its own regions.
  SpillFile& file() { return file_; }

  CapturedOutput* largestMovable(CapturedOutput& requester) const;
  size_t keepUnspillable(const CapturedOutput& stream, size_t wanted);
  size_t room() const { return used_ < limit_ ? limit_ - used_ : 0; }

  const size_t limit_;
  mutable std::mutex mutex_;
  size_t used_ = 0;
  std::vector<CapturedOutput*> streams_;
  SpillFile file_;
};

}  // namespace ze::io

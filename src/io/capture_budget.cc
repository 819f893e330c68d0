#include "io/capture_budget.h"

#include "io/captured_output.h"

#include <algorithm>

namespace ze::io {

size_t CaptureBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void CaptureBudget::enter(CapturedOutput& stream) {
  std::lock_guard lock(mutex_);
  stream.budgetSlot_ = streams_.size();
  streams_.push_back(&stream);
}

// Each stream knows its slot, so that thousands of streams leaving at a
// stop cost no search each: the last one takes the slot that is freed.
void CaptureBudget::leave(CapturedOutput& stream) {
  std::lock_guard lock(mutex_);
  used_ -= stream.charged_;
  size_t slot = stream.budgetSlot_;
  if (slot >= streams_.size() || streams_[slot] != &stream) return;
  streams_[slot] = streams_.back();
  streams_[slot]->budgetSlot_ = slot;
  streams_.pop_back();
}

void CaptureBudget::end(CapturedOutput& stream) {
  std::lock_guard lock(mutex_);
  stream.ended_ = true;
}

// The stream that frees the most memory when moved; `requester` even when
// it holds none, since moving it lets it write to the file.
CapturedOutput* CaptureBudget::largestMovable(CapturedOutput& requester) const {
  CapturedOutput* largest = requester.movable() ? &requester : nullptr;
  for (CapturedOutput* stream : streams_) {
    if (stream == &requester || !stream->movable() || stream->charged_ == 0) continue;
    if (!largest || stream->charged_ > largest->charged_) largest = stream;
  }
  return largest;
}

size_t CaptureBudget::take(CapturedOutput& stream, size_t least, size_t wanted) {
  std::lock_guard lock(mutex_);
  using Place = CapturedOutput::Place;
  if (stream.place_ == Place::memory) {
    // What cannot fit even alone goes to the file, and the others stay.
    if (least > limit_ || stream.charged_ + least > stream.memoryLimit()) {
      used_ -= stream.moveToFile();
    } else {
      while (room() < least && stream.place_ == Place::memory) {
        CapturedOutput* largest = largestMovable(stream);
        if (!largest) break;
        used_ -= largest->moveToFile();
      }
    }
    if (stream.place_ == Place::file) return 0;
    if (stream.place_ == Place::memory && room() >= least) {
      size_t granted = std::min({wanted, room(), stream.memoryLimit() - stream.charged_});
      used_ += granted;
      return granted;
    }
  }
  return keepUnspillable(stream, wanted);
}

// With no file to move to, memory is all there is: the stream may fill what
// is free, whatever its own limit, and keeps its beginning in any case.
size_t CaptureBudget::keepUnspillable(const CapturedOutput& stream, size_t wanted) {
  size_t kept = stream.charged_ + stream.spilledSize_;
  size_t beginning = kept < alwaysKept ? alwaysKept - kept : 0;
  size_t granted = std::min(wanted, std::max(room(), beginning));
  used_ += granted;
  return granted;
}

}  // namespace ze::io

// Writes standard output and standard error from threads of its own, so
// that the thread that queues never waits for a reader: a terminal held by
// flow control, a pipe nobody reads, a full pipe on standard error. Blocks
// are written whole and in the order queued. When both streams lead to the
// same file (a terminal, `2>&1`) one thread writes both, in the order
// queued, so a log line and the output it announces keep their order; else
// each stream has its own thread and one blocked stream holds up only
// itself. A stream that leads to a regular file or the null device waits for
// no reader and is written on the caller's thread.
//
// Why threads and not non-blocking writes from the loop: the descriptors are
// shared with whoever started the tool, so their flags (O_NONBLOCK) are not
// ours to change, and a held output is written whole by one call that may
// block (sendfile from its spill file). The loop only queues; what stays
// queued is bounded: a block is a child's captured output, whose memory
// the capture bounds, and queued log text is bounded here.
#pragma once

#include "os/error.h"
#include "os/unique_fd.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ze::io {

using os::UniqueFd;

class ConsolePrinter {
 public:
  using Clock = std::chrono::steady_clock;
  using Write = std::function<Status(int fd)>;
  using FailureLine = std::function<std::string(const Error&)>;

  // Queued log text beyond this is dropped, and the number of lines dropped
  // logged once there is room again.
  static constexpr size_t maxQueuedText = 1 << 20;
  // Live output is written in pieces of this size at most.
  static constexpr size_t liveSlice = 64 << 10;

  // Starts the writers. Where a thread cannot be had (a process limit), the
  // stream is written from the caller's thread instead.
  ConsolePrinter();
  // Waits until everything queued is written.
  ~ConsolePrinter();
  ConsolePrinter(const ConsolePrinter&) = delete;
  ConsolePrinter& operator=(const ConsolePrinter&) = delete;

  // Queues text for standard error (whole log lines).
  void err(std::string text);
  // Queues a block for standard output, written by `write`. The first block
  // that fails queues `failureLine(error)` for standard error; standard
  // output is then taken as gone, and the blocks after it are dropped.
  void out(Write write, FailureLine failureLine);
  // Queues live output for standard output. Its bytes are counted apart
  // from the log text (see queuedLive()): the caller bounds them. Once
  // standard output is gone, what cannot be written is counted as dropped
  // and `failureLine` of the first failure queued for standard error.
  void live(std::string text, FailureLine failureLine);
  // Bytes of live output queued and not yet written.
  size_t queuedLive() const { return queuedLive_.load(); }
  // Bytes of live output that could not be written.
  size_t droppedLive() const { return droppedLive_.load(); }
  bool outGone() const { return outGone_.load(); }
  // When live output last reached standard output.
  Clock::time_point liveProgress() const;
  // An eventfd written each time live output has been written, or -1: for
  // a loop that waits for room.
  int progressFd() const { return progress_.get(); }

  // Waits up to `timeout` until everything queued is written; true when it is.
  bool waitIdle(std::chrono::milliseconds timeout);
  // When a stream that still has something queued last finished an item.
  Clock::time_point lastProgress();

 private:
  struct Lane;
  struct Item;
  void queue(Lane& lane, Item item);
  void write(Item& item);
  void writeLive(Item& item);

  std::atomic<bool> outGone_{false};  // standard output failed: its reader is gone
  std::atomic<size_t> queuedLive_{0};
  std::atomic<size_t> droppedLive_{0};
  std::atomic<Clock::rep> liveProgress_{Clock::now().time_since_epoch().count()};
  UniqueFd progress_;
  std::unique_ptr<Lane> outLane_;
  std::unique_ptr<Lane> errLane_;  // null when standard error is the same file
  Lane& errLane() { return errLane_ ? *errLane_ : *outLane_; }
};

}  // namespace ze::io

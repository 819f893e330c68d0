// The loop that `localrun` runs on its one thread, in the shape of ninja's
// SubprocessSet::DoWork: one epoll set holds every started child's pidfd and
// output pipes, the signalfd of the signals the tool takes over, and a
// timerfd for the loop's deadlines. Each round waits for one of them, drains
// the pipes that have output, reaps the children that have ended and reports
// each child that is done: ended, and both captured streams read to their
// end (which takes as long as any process the child left behind keeps them
// open). Hundreds of children cost no thread at all; the closes of ended
// pipes may be handed to an offload (os/offload.h).
#pragma once

#include "io/captured_output.h"
#include "os/error.h"
#include "os/offload.h"
#include "os/process.h"
#include "os/unique_fd.h"

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace ze::io {

using os::Child;
using os::ExitStatus;
using os::UniqueFd;

struct ChildOutcome {
  Result<ExitStatus> Status = ExitStatus::exited(0);
  std::optional<Error> OutputError;  // reading a stream failed
  size_t OutputBytes = 0;            // read of both streams, kept or not
};

// What a child wrote, handed over whole once it is done. Both streams share
// the watch's budget; they may be printed and destroyed on any thread.
struct ChildOutput {
  explicit ChildOutput(const std::shared_ptr<CaptureBudget>& budget) : Out(budget), Err(budget) {}

  CapturedOutput Out;
  CapturedOutput Err;
};

class ChildWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the loop's thread once the child is done.
  using OnEnd = std::function<void(const ChildOutcome&, std::unique_ptr<ChildOutput>)>;
  enum class Stream { out, err };
  // Called on the loop's thread with what a followed child wrote as it
  // comes, and with an empty view once the stream has ended.
  using OnOutput = std::function<void(Stream, std::string_view)>;

  // Also watches `signalFd`, readable while a signal is pending; `budget`
  // bounds the memory that the output of all children takes together.
  // Given `offload`, which must outlive the watch, ended pipes are closed on
  // its thread. Fails when the system gives no epoll set or timer.
  static Result<ChildWatch> create(int signalFd,
                                   std::shared_ptr<CaptureBudget> budget = std::make_shared<CaptureBudget>(),
                                   os::Offload* offload = nullptr);
  ChildWatch(ChildWatch&&) noexcept;
  ChildWatch& operator=(ChildWatch&&) = delete;
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;
  ~ChildWatch();

  // Whether a followed child's output is captured as well.
  enum class Keep { no, yes };
  // Takes the child's captured streams and watches it. A child that cannot
  // be watched is killed, reaped and handed to `onEnd` at once, with the
  // reason as its status.
  // With `onOutput`, the child is followed: what it writes is handed over
  // as it comes, and captured only with Keep::yes.
  void add(std::shared_ptr<Child> child, OnEnd onEnd, OnOutput onOutput = {}, Keep keep = Keep::no);

  // Who stops the reading of the followed children: each consumer of their
  // output pauses and resumes for itself, and reading goes on once none holds it.
  enum class Consumer : unsigned { console = 1, files = 2 };
  // Stops reading the followed children's streams, and reads them again:
  // for a consumer of their output that falls behind. Their pipes then
  // fill, and the children wait, until reading resumes.
  void pauseFollowed(Consumer consumer = Consumer::console);
  void resumeFollowed(Consumer consumer = Consumer::console);

  // Also ends a round when `fd`, an eventfd, is written; the watch reads it.
  void watchWake(int fd);

  // Calls `onReady` on the loop's thread, with the epoll events, whenever
  // `fd` is ready for `events` (EPOLLIN, EPOLLOUT), until unwatchDescriptor:
  // for the other descriptors the one loop serves (sockets, a folder's
  // changes). `onReady` may unwatch any descriptor, its own included.
  using OnReady = std::function<void(std::uint32_t events)>;
  Status watchDescriptor(int fd, std::uint32_t events, OnReady onReady);
  Status changeDescriptor(int fd, std::uint32_t events);
  void unwatchDescriptor(int fd);

  // What a child not yet done has written so far: the bytes read of both
  // streams, and of them those its capture could not keep.
  struct OutputCount {
    size_t Read = 0;
    size_t Dropped = 0;
  };
  std::optional<OutputCount> outputCount(const Child& child) const;

  // One round: waits until a descriptor is ready, or until `deadline` when
  // one is given, and handles what is ready. Pending signals are left for
  // the caller to read. A failed wait costs the round, never the loop.
  void doWork(std::optional<Clock::time_point> deadline);

  // Children not yet done, and those of them not yet reaped.
  size_t active() const { return active_; }
  size_t unreaped() const { return unreaped_; }

  // Reports every child not yet done with what it has, without waiting.
  void finishNow();

 private:
  struct Watched;
  ChildWatch(UniqueFd epoll, UniqueFd timer, std::shared_ptr<CaptureBudget> budget);
  enum class Source : std::uint64_t { out, err, pidfd };
  void setFollowedWatched(bool watched);

  Status watchFd(int fd, std::uint64_t key, std::uint32_t events = EPOLLIN);
  void unwatchFd(int fd);
  void armTimer(std::optional<Clock::time_point> deadline);
  void handle(std::uint64_t key, std::uint32_t events);
  void drain(Watched& watched, UniqueFd& stream, CapturedOutput& capture, std::uint32_t events, std::uint64_t key);
  void pass(Watched& watched, UniqueFd& stream, Stream which, std::uint64_t key);
  void rearm(int fd, std::uint64_t key);
  // Whether the stream's event may still come (see oneEvent).
  enum class Armed { no, yes };
  void closeStream(UniqueFd& stream, Armed armed);
  void reap(Watched& watched, size_t index);
  void finish(size_t index);
  void handOver(Watched& watched);

  UniqueFd epoll_;
  UniqueFd timer_;
  std::optional<Clock::time_point> armedFor_;
  std::shared_ptr<CaptureBudget> budget_;
  os::Offload* offload_ = nullptr;
  struct Descriptor {
    int Fd;
    std::shared_ptr<OnReady> Handler;
  };
  // By key; a key is never given twice, so an event of a descriptor
  // unwatched earlier in the same round finds nothing.
  std::map<std::uint64_t, Descriptor> descriptors_;
  std::map<int, std::uint64_t> descriptorKeys_;
  std::uint64_t nextDescriptorKey_;
  std::vector<int> wakeFds_;
  unsigned pausedBy_ = 0;                          // Consumer bits
  std::vector<std::unique_ptr<Watched>> watched_;  // null once done
  size_t active_ = 0;
  size_t unreaped_ = 0;
  // Children given up on at the deadline: destroying one would wait for it.
  std::vector<std::shared_ptr<Child>> abandoned_;
};

}  // namespace ze::io

// Watches started children, all from the one thread that calls run(): each
// until it has ended and both captured streams are read to their end (which
// takes as long as any process the child left behind keeps them open). A
// cancellation met before a child has ended kills it.
//
// One epoll set holds every child's pidfd and pipes, so hundreds of children
// cost one waiting thread: no thread per child to create at the start, and no
// herd of threads waking and exiting at once when they are all killed.
#pragma once

#include "os/captured_output.h"
#include "os/error.h"
#include "os/process.h"
#include "os/unique_fd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ze::os {

struct ChildOutcome {
  Result<ExitStatus> status = ExitStatus::exited(0);
  bool killedByCancel = false;       // the cancellation's kill reached the child
  std::optional<Error> outputError;  // reading a stream failed
};

class ChildWatch {
 public:
  // Called on the watching thread once the child is done, with what it wrote.
  using OnEnd = std::function<void(const ChildOutcome&, const CapturedOutput& out, const CapturedOutput& err)>;

  // `cancelFd` becomes readable on cancellation. Throws std::runtime_error
  // when the system gives no epoll set.
  explicit ChildWatch(int cancelFd);
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;
  ~ChildWatch();

  // Takes the child's captured streams and watches it. A child that cannot
  // be watched is killed, reaped and handed to `onEnd` at once, with the
  // reason as its status.
  void add(std::shared_ptr<Child> child, OnEnd onEnd);

  // Watches until every added child is done and its `onEnd` has returned.
  void run();

 private:
  struct Watched;
  enum class Source : std::uint64_t { out, err, pidfd };

  Status watchFd(int fd, size_t index, Source source);
  void unwatchFd(int fd);
  void handle(std::uint64_t key);
  void drain(Watched& watched, UniqueFd& stream, CapturedOutput& capture);
  void reap(Watched& watched);
  void killAll();
  void finish(size_t index);
  void abandonAll(const Error& error);

  UniqueFd epoll_;
  int cancelFd_;
  std::vector<std::unique_ptr<Watched>> watched_;  // null once done
  size_t active_ = 0;
};

}  // namespace ze::os

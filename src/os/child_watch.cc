#include "os/child_watch.h"

#include <signal.h>
#include <sys/epoll.h>

#include <array>
#include <cerrno>
#include <limits>
#include <stdexcept>

namespace ze::os {

namespace {

// An event's key names the watched child and which of its descriptors is
// ready; the cancellation descriptor has a key of its own.
constexpr std::uint64_t sourcesPerChild = 3;
constexpr std::uint64_t cancelKey = std::numeric_limits<std::uint64_t>::max();

}  // namespace

struct ChildWatch::Watched {
  std::shared_ptr<Child> child;
  UniqueFd out;
  UniqueFd err;
  bool ended = false;  // reaped, or its wait failed
  CapturedOutput outBuf;
  CapturedOutput errBuf;
  ChildOutcome outcome;
  OnEnd onEnd;

  bool done() const { return ended && !out && !err; }

  // For a child the watch cannot follow: kills and reaps it, and gives
  // `reason` as how it ended.
  void abandon(const Error& reason) {
    (void)child->kill(SIGKILL);
    (void)child->wait();
    outcome.status = fail(reason);
  }
};

ChildWatch::ChildWatch(int cancelFd) : epoll_(::epoll_create1(EPOLL_CLOEXEC)), cancelFd_(cancelFd) {
  if (!epoll_) throw std::runtime_error("epoll_create1: " + errnoText(errno));
  epoll_event event{EPOLLIN, {.u64 = cancelKey}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, cancelFd_, &event) != 0)
    throw std::runtime_error("epoll_ctl: " + errnoText(errno));
}

ChildWatch::~ChildWatch() = default;

Status ChildWatch::watchFd(int fd, size_t index, Source source) {
  epoll_event event{EPOLLIN, {.u64 = index * sourcesPerChild + static_cast<std::uint64_t>(source)}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
    return fail(Error::fromErrno(errno, "epoll_ctl", "child"));
  return {};
}

void ChildWatch::unwatchFd(int fd) { (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void ChildWatch::add(std::shared_ptr<Child> child, OnEnd onEnd) {
  auto watched = std::make_unique<Watched>();
  watched->out = child->takeStdout();
  watched->err = child->takeStderr();
  watched->child = std::move(child);
  watched->onEnd = std::move(onEnd);
  size_t index = watched_.size();
  // The pidfd comes last: when a pipe cannot be added, closing the pipes
  // (with `watched`) is all it takes to leave nothing behind in the set.
  Status added = watched->out ? watchFd(watched->out.get(), index, Source::out) : Status{};
  if (added && watched->err) added = watchFd(watched->err.get(), index, Source::err);
  if (added) added = watchFd(watched->child->pidfd(), index, Source::pidfd);
  if (!added) {
    watched->abandon(added.error());
    watched->onEnd(watched->outcome, watched->outBuf, watched->errBuf);
    return;
  }
  watched_.push_back(std::move(watched));
  ++active_;
}

void ChildWatch::run() {
  std::array<epoll_event, 64> events;
  while (active_ > 0) {
    int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      abandonAll(Error::fromErrno(errno, "epoll_wait", "children"));
      return;
    }
    // One event per descriptor: a descriptor is only ever closed while its
    // own event is handled, so no later event of the batch is stale.
    for (int i = 0; i < ready; ++i) handle(events[static_cast<size_t>(i)].data.u64);
  }
}

void ChildWatch::handle(std::uint64_t key) {
  if (key == cancelKey) {
    killAll();
    return;
  }
  size_t index = key / sourcesPerChild;
  Watched& watched = *watched_[index];
  switch (static_cast<Source>(key % sourcesPerChild)) {
    case Source::out:
      drain(watched, watched.out, watched.outBuf);
      break;
    case Source::err:
      drain(watched, watched.err, watched.errBuf);
      break;
    case Source::pidfd:
      reap(watched);
      break;
  }
  if (watched.done()) finish(index);
}

void ChildWatch::drain(Watched& watched, UniqueFd& stream, CapturedOutput& capture) {
  auto more = capture.readFrom(stream.get());
  if (more && *more) return;
  if (!more && !watched.outcome.outputError) watched.outcome.outputError = more.error();
  unwatchFd(stream.get());
  stream.reset();
}

void ChildWatch::reap(Watched& watched) {
  auto ended = watched.child->tryWait();
  if (ended && !*ended) return;  // woken early; still running
  watched.outcome.status = ended ? Result<ExitStatus>(**ended) : fail(ended.error());
  watched.ended = true;
  unwatchFd(watched.child->pidfd());
}

// The cancellation descriptor stays readable, so it is taken out of the set
// once acted on.
void ChildWatch::killAll() {
  for (const auto& watched : watched_) {
    // A child already reaped has nothing left to kill.
    if (watched && !watched->ended) watched->outcome.killedByCancel = watched->child->kill(SIGKILL).has_value();
  }
  unwatchFd(cancelFd_);
}

void ChildWatch::finish(size_t index) {
  auto watched = std::move(watched_[index]);
  --active_;
  watched->onEnd(watched->outcome, watched->outBuf, watched->errBuf);
}

// Without its epoll set the watch can see nothing more: every child left is
// killed and reaped, and reported with the reason.
void ChildWatch::abandonAll(const Error& error) {
  for (size_t index = 0; index < watched_.size(); ++index) {
    if (!watched_[index]) continue;
    watched_[index]->abandon(error);
    finish(index);
  }
}

}  // namespace ze::os

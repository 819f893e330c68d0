#include "io/child_watch.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <csignal>

#include <array>
#include <cerrno>
#include <limits>
#include <thread>

namespace ze::io {

namespace {

// An event's key names the watched child and which of its descriptors is
// ready; the signal and timer descriptors have keys of their own.
constexpr std::uint64_t sourcesPerChild = 3;
constexpr std::uint64_t signalKey = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t timerKey = signalKey - 1;
// Wake descriptors count down from here.
constexpr std::uint64_t firstWakeKey = signalKey - 2;
constexpr std::uint64_t maxWakeFds = 8;
// Other descriptors' keys count up from here, below the wake descriptors'; a
// child's key never gets near.
constexpr std::uint64_t firstDescriptorKey = std::uint64_t{1} << 62;

// What one read of a followed stream takes at most: level-triggered events
// bring the loop back for the rest, after the other ready descriptors.
constexpr size_t followChunk = 64 << 10;
// Room for a chatty followed child: the child writes on while the console
// catches up.
constexpr int followedPipeSize = 1 << 20;

// How long a round waits after the system refused the wait itself, so that
// a lasting failure does not spin.
constexpr auto failedWaitPause = std::chrono::milliseconds(10);

std::uint64_t keyOf(size_t index, std::uint64_t source) { return index * sourcesPerChild + source; }

// Every child's descriptor is watched for one event at a time: a pidfd's
// one event is its child's end (see reap()), and a stream is armed again
// after each read. A stream's last event, its end, leaves it disarmed, so
// it is closed with no call to take it out of the set first.
constexpr std::uint32_t oneEvent = EPOLLIN | EPOLLONESHOT;

}  // namespace

struct ChildWatch::Watched {
  explicit Watched(const std::shared_ptr<CaptureBudget>& budget) : Output(std::make_unique<ChildOutput>(budget)) {}

  std::shared_ptr<os::Child> Child;
  UniqueFd Out;
  UniqueFd Err;
  bool Ended = false;  // reaped, or its wait failed
  std::unique_ptr<ChildOutput> Output;
  ChildOutcome Outcome;
  ChildWatch::OnEnd OnEnd;
  ChildWatch::OnOutput OnOutput;  // set for a followed child
  bool Keep = false;              // a followed child's output is captured too
  bool PipesGrown = false;
  size_t Read = 0;  // of both streams

  bool done() const { return Ended && !Out && !Err; }
};

ChildWatch::ChildWatch(UniqueFd epoll, UniqueFd timer, std::shared_ptr<CaptureBudget> budget)
    : epoll_(std::move(epoll)),
      timer_(std::move(timer)),
      budget_(std::move(budget)),
      nextDescriptorKey_(firstDescriptorKey) {}

Result<ChildWatch> ChildWatch::create(int signalFd, std::shared_ptr<CaptureBudget> budget, os::Offload* offload) {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return fail("epoll_create1: " + errnoText(errno));
  UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer) return fail("timerfd_create: " + errnoText(errno));
  int timerFd = timer.get();
  ChildWatch watch(std::move(epoll), std::move(timer), std::move(budget));
  watch.offload_ = offload;
  for (auto [fd, key] : {std::pair{signalFd, signalKey}, std::pair{timerFd, timerKey}}) ZE_TRY(watch.watchFd(fd, key));
  return watch;
}

ChildWatch::ChildWatch(ChildWatch&&) noexcept = default;
ChildWatch::~ChildWatch() = default;

Status ChildWatch::watchFd(int fd, std::uint64_t key, std::uint32_t events) {
  epoll_event event{events, {.u64 = key}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
    return fail(Error::fromErrno(errno, "epoll_ctl", "child"));
  return {};
}

void ChildWatch::unwatchFd(int fd) { (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void ChildWatch::add(std::shared_ptr<Child> child, OnEnd onEnd, OnOutput onOutput, Keep keep) {
  auto watched = std::make_unique<Watched>(budget_);
  watched->Out = child->takeStdout();
  watched->Err = child->takeStderr();
  watched->Child = std::move(child);
  watched->OnEnd = std::move(onEnd);
  watched->OnOutput = std::move(onOutput);
  watched->Keep = watched->OnOutput && keep == Keep::yes;
  size_t index = watched_.size();
  // The pidfd comes last: when a pipe cannot be added, closing the pipes
  // (with `watched`) is all it takes to leave nothing behind in the set.
  // A followed child added while the others are paused starts paused.
  auto source = [](Source s) { return static_cast<std::uint64_t>(s); };
  bool readNow = !(watched->OnOutput && pausedBy_ != 0);
  Status added =
      watched->Out && readNow ? watchFd(watched->Out.get(), keyOf(index, source(Source::out)), oneEvent) : Status{};
  if (added && watched->Err && readNow)
    added = watchFd(watched->Err.get(), keyOf(index, source(Source::err)), oneEvent);
  if (added) added = watchFd(watched->Child->pidfd(), keyOf(index, source(Source::pidfd)), oneEvent);
  if (!added) {
    (void)watched->Child->kill(SIGKILL);
    (void)watched->Child->wait();
    watched->Outcome.Status = fail(added.error());
    handOver(*watched);
    return;
  }
  watched_.push_back(std::move(watched));
  ++active_;
  ++unreaped_;
}

void ChildWatch::watchWake(int fd) {
  if (wakeFds_.size() == maxWakeFds) return;
  if (auto added = watchFd(fd, firstWakeKey - wakeFds_.size()); added) wakeFds_.push_back(fd);
}

Status ChildWatch::watchDescriptor(int fd, std::uint32_t events, OnReady onReady) {
  std::uint64_t key = nextDescriptorKey_++;
  epoll_event event{events, {.u64 = key}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
    return fail(Error::fromErrno(errno, "epoll_ctl", "descriptor"));
  descriptors_.emplace(key, Descriptor{fd, std::make_shared<OnReady>(std::move(onReady))});
  descriptorKeys_[fd] = key;
  return {};
}

Status ChildWatch::changeDescriptor(int fd, std::uint32_t events) {
  auto key = descriptorKeys_.find(fd);
  if (key == descriptorKeys_.end()) return fail("epoll_ctl descriptor: not watched");
  epoll_event event{events, {.u64 = key->second}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) != 0)
    return fail(Error::fromErrno(errno, "epoll_ctl", "descriptor"));
  return {};
}

void ChildWatch::unwatchDescriptor(int fd) {
  auto key = descriptorKeys_.find(fd);
  if (key == descriptorKeys_.end()) return;
  unwatchFd(fd);
  descriptors_.erase(key->second);
  descriptorKeys_.erase(key);
}

std::optional<ChildWatch::OutputCount> ChildWatch::outputCount(const Child& child) const {
  for (const auto& watched : watched_)
    if (watched && watched->Child.get() == &child)
      return OutputCount{watched->Read, watched->Output->Out.dropped() + watched->Output->Err.dropped()};
  return std::nullopt;
}

// Paused streams are out of the set rather than masked: a pipe whose writer
// has gone would still report its hang-up on every round.
void ChildWatch::setFollowedWatched(bool watched) {
  auto source = [](Source s) { return static_cast<std::uint64_t>(s); };
  for (size_t index = 0; index < watched_.size(); ++index) {
    Watched* child = watched_[index].get();
    if (!child || !child->OnOutput) continue;
    for (auto [stream, which] : {std::pair{&child->Out, Source::out}, std::pair{&child->Err, Source::err}}) {
      if (!*stream) continue;
      if (!watched)
        unwatchFd(stream->get());
      else if (!watchFd(stream->get(), keyOf(index, source(which)), oneEvent))
        closeStream(*stream, Armed::no);  // cannot happen short of memory; the stream is given up
    }
  }
}

void ChildWatch::pauseFollowed(Consumer consumer) {
  bool wasReading = pausedBy_ == 0;
  pausedBy_ |= static_cast<unsigned>(consumer);
  if (wasReading) setFollowedWatched(false);
}

void ChildWatch::resumeFollowed(Consumer consumer) {
  if (pausedBy_ == 0) return;
  pausedBy_ &= ~static_cast<unsigned>(consumer);
  if (pausedBy_ == 0) setFollowedWatched(true);
}

void ChildWatch::armTimer(std::optional<Clock::time_point> deadline) {
  if (deadline == armedFor_) return;
  armedFor_ = deadline;
  itimerspec when{};
  if (deadline) {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    // Zero would disarm the timer: a deadline at the clock's origin is past anyway.
    since = std::max<decltype(since)>(since, 1);
    when.it_value = {static_cast<time_t>(since / 1'000'000'000), static_cast<long>(since % 1'000'000'000)};
  }
  (void)::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void ChildWatch::doWork(std::optional<Clock::time_point> deadline) {
  armTimer(deadline);
  std::array<epoll_event, 64> events;
  int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
  if (ready < 0) {
    if (errno != EINTR) std::this_thread::sleep_for(failedWaitPause);
    return;
  }
  // One event per descriptor: a descriptor is only ever closed while its
  // own event is handled, so no later event of the batch is stale.
  for (int i = 0; i < ready; ++i) {
    const epoll_event& event = events[static_cast<size_t>(i)];
    handle(event.data.u64, event.events);
  }
  if (offload_) offload_->wake();  // for the pipes closed meanwhile
}

void ChildWatch::handle(std::uint64_t key, std::uint32_t events) {
  if (key == signalKey) return;  // read by the caller
  if (key >= firstDescriptorKey && key <= firstWakeKey - maxWakeFds) {
    auto found = descriptors_.find(key);
    if (found == descriptors_.end()) return;
    // Held here: the handler may unwatch its own descriptor.
    std::shared_ptr<OnReady> handler = found->second.Handler;
    (*handler)(events);
    return;
  }
  if (key <= firstWakeKey && key > firstWakeKey - wakeFds_.size()) {
    std::uint64_t count = 0;
    (void)!::read(wakeFds_[firstWakeKey - key], &count, sizeof count);
    return;
  }
  if (key == timerKey) {
    std::uint64_t expirations = 0;
    (void)!::read(timer_.get(), &expirations, sizeof expirations);
    armedFor_.reset();
    return;
  }
  size_t index = key / sourcesPerChild;
  Watched& watched = *watched_[index];
  switch (static_cast<Source>(key % sourcesPerChild)) {
    case Source::out:
      if (watched.OnOutput)
        pass(watched, watched.Out, Stream::out, key);
      else
        drain(watched, watched.Out, watched.Output->Out, events, key);
      break;
    case Source::err:
      if (watched.OnOutput)
        pass(watched, watched.Err, Stream::err, key);
      else
        drain(watched, watched.Err, watched.Output->Err, events, key);
      break;
    case Source::pidfd:
      reap(watched, index);
      break;
  }
  if (watched.done()) finish(index);
}

// A pipe that reports its hang-up and nothing to read is empty and has no
// writer left: at its end with no read to make. Most children write nothing
// to one of their streams, so a stop of thousands makes none for those.
void ChildWatch::drain(Watched& watched, UniqueFd& stream, CapturedOutput& capture, std::uint32_t events,
                       std::uint64_t key) {
  if ((events & EPOLLIN) == 0 && (events & EPOLLHUP) != 0) {
    capture.end();
    closeStream(stream, Armed::no);
    return;
  }
  size_t before = capture.size() + capture.dropped();
  auto more = capture.readFrom(stream.get());
  watched.Read += capture.size() + capture.dropped() - before;
  if (more && *more) {
    rearm(stream.get(), key);
    return;
  }
  if (!more && !watched.Outcome.OutputError) watched.Outcome.OutputError = more.error();
  closeStream(stream, Armed::no);
}

// Watched for its next event: a stream with more to read reports it again
// at once, the set being level-triggered.
void ChildWatch::rearm(int fd, std::uint64_t key) {
  epoll_event event{oneEvent, {.u64 = key}};
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
}

// A stream still armed is taken out of the set before it is closed: a close
// alone leaves it there while another process still holds the pipe, and
// one may, though the end is close-on-exec. A child that dies before its
// exec (a Ctrl-C reaches the whole group amid the starts) lets the start go
// on before it has closed its copy of our descriptors, and an event of the
// pipe would then name a child that is gone. A disarmed one reports
// nothing more, there or not. The descriptor may then be closed on the
// offload's thread: its number stays taken until then.
void ChildWatch::closeStream(UniqueFd& stream, Armed armed) {
  if (armed == Armed::yes) unwatchFd(stream.get());
  if (offload_)
    offload_->close(std::move(stream));
  else
    stream.reset();
}

void ChildWatch::pass(Watched& watched, UniqueFd& stream, Stream which, std::uint64_t key) {
  char chunk[followChunk];
  ssize_t n = ::read(stream.get(), chunk, sizeof chunk);
  if (n > 0) {
    watched.Read += static_cast<size_t>(n);
    if (static_cast<size_t>(n) == sizeof chunk && !watched.PipesGrown) {
      watched.PipesGrown = true;
      (void)::fcntl(stream.get(), F_SETPIPE_SZ, followedPipeSize);
    }
    // Before the output is handed on: a consumer that pauses the followed
    // streams takes this one out of the set, armed or not.
    rearm(stream.get(), key);
    std::string_view data(chunk, static_cast<size_t>(n));
    if (watched.Keep) (which == Stream::out ? watched.Output->Out : watched.Output->Err).append(data);
    watched.OnOutput(which, data);
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
    rearm(stream.get(), key);
    return;
  }
  if (n < 0 && !watched.Outcome.OutputError) watched.Outcome.OutputError = Error::fromErrno(errno, "read", "output");
  watched.OnOutput(which, {});
  closeStream(stream, Armed::no);
}

// A pidfd's one event disarms it: an ended child's stays in the set, silent,
// until the pidfd closes with the child, and costs its end no call.
void ChildWatch::reap(Watched& watched, size_t index) {
  auto ended = watched.Child->tryWait();
  if (ended && !*ended) {  // woken early; still running
    rearm(watched.Child->pidfd(), keyOf(index, static_cast<std::uint64_t>(Source::pidfd)));
    return;
  }
  watched.Outcome.Status = ended ? Result<ExitStatus>(**ended) : fail(ended.error());
  watched.Ended = true;
  --unreaped_;
}

void ChildWatch::finish(size_t index) {
  auto watched = std::move(watched_[index]);
  --active_;
  handOver(*watched);
}

// A stream cut short (at the deadline, or never watched) has not met its
// end: end it here, so the budget leaves it alone while the printer writes it.
void ChildWatch::handOver(Watched& watched) {
  watched.Output->Out.end();
  watched.Output->Err.end();
  watched.Outcome.OutputBytes = watched.Read;
  watched.OnEnd(watched.Outcome, std::move(watched.Output));
}

void ChildWatch::finishNow() {
  for (size_t index = 0; index < watched_.size(); ++index) {
    if (!watched_[index]) continue;
    Watched& watched = *watched_[index];
    if (!watched.Ended) reap(watched, index);
    if (!watched.Ended) {
      watched.Outcome.Status = fail("wait: the process did not end in time");
      abandoned_.push_back(watched.Child);
      unwatchFd(watched.Child->pidfd());
      --unreaped_;
    }
    for (auto [stream, which] : {std::pair{&watched.Out, Stream::out}, std::pair{&watched.Err, Stream::err}}) {
      if (!*stream) continue;
      if (watched.OnOutput) watched.OnOutput(which, {});
      closeStream(*stream, Armed::yes);
    }
    finish(index);
  }
}

}  // namespace ze::io

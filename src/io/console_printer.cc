#include "io/console_printer.h"

#include "os/console.h"
#include "os/logger.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace ze::io {

namespace console = os::console;
namespace logger = os::logger;

struct ConsolePrinter::Item {
  int FD = -1;
  std::string Text;  // a log line, or
  Write Block;       // a block of output
  FailureLine Failure;
  bool Live = false;  // live output: counted in queuedLive_, not in the lane's text
};

struct ConsolePrinter::Lane {
  std::mutex Mutex;
  std::condition_variable Wake;
  std::condition_variable Idle;
  std::deque<Item> Items;
  size_t QueuedText = 0;
  size_t DroppedLines = 0;
  bool Busy = false;
  bool Stop = false;
  Clock::time_point Progress = Clock::now();
  std::thread Thread;  // not joinable: written by the caller
  // Whether Thread writes this lane; set before any writer starts, so a
  // writer of the other lane may read it while Thread is being assigned.
  bool HasWriter = false;

  bool pending() const { return Busy || !Items.empty(); }
};

namespace {

// A write to a regular file or the null device waits for no reader: it is
// made on the caller's thread, with no writer to hand over to.
bool mayWaitForAReader(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  if (S_ISREG(st.st_mode)) return false;
  return !(S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3);
}

bool sameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

ConsolePrinter::ConsolePrinter()
    : progress_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), outLane_(std::make_unique<Lane>()) {
  if (!sameFile(STDOUT_FILENO, STDERR_FILENO)) errLane_ = std::make_unique<Lane>();
  // Standard error's writer first: standard output's reports its failures there.
  for (auto [lane, fd] : {std::pair{errLane_.get(), STDERR_FILENO}, std::pair{outLane_.get(), STDOUT_FILENO}}) {
    if (!lane || !mayWaitForAReader(fd)) continue;
    lane->HasWriter = true;
    try {
      // (named again for the lambda: a structured binding is captured by copy)
      lane->Thread = std::thread([this, lane = lane] {
        std::unique_lock lock(lane->Mutex);
        while (true) {
          lane->Wake.wait(lock, [&] { return lane->Stop || !lane->Items.empty(); });
          if (lane->Items.empty()) return;
          Item item = std::move(lane->Items.front());
          lane->Items.pop_front();
          if (!item.Live) lane->QueuedText -= item.Text.size();
          lane->Busy = true;
          lock.unlock();
          try {
            write(item);
          } catch (const std::exception&) {
            // Out of memory for a failure line: the item is dropped, the
            // writer goes on.
          }
          item = Item{};  // a block's captured output goes here, outside the lock
          lock.lock();
          lane->Busy = false;
          lane->Progress = Clock::now();
          lane->Idle.notify_all();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: this stream is written inline.
      lane->HasWriter = false;
    }
  }
}

ConsolePrinter::~ConsolePrinter() {
  for (Lane* lane : {outLane_.get(), errLane_.get()}) {
    if (!lane || !lane->Thread.joinable()) continue;
    {
      std::lock_guard lock(lane->Mutex);
      lane->Stop = true;
    }
    lane->Wake.notify_all();
    lane->Thread.join();
  }
}

void ConsolePrinter::write(Item& item) {
  if (item.Live) {
    writeLive(item);
    return;
  }
  if (!item.Block) {
    (void)console::writeAll(item.FD, item.Text);
    return;
  }
  if (outGone_) return;
  if (auto written = item.Block(item.FD); !written) {
    outGone_ = true;
    err(item.Failure(written.error()));
  }
}

// Written in slices, each one noted, so that a slow reader that keeps
// taking is told from one that has stopped.
void ConsolePrinter::writeLive(Item& item) {
  std::string_view text = item.Text;
  while (!text.empty()) {
    std::string_view slice = text.substr(0, liveSlice);
    if (outGone_ || !console::writeAll(item.FD, slice)) {
      droppedLive_ += text.size();
      queuedLive_ -= text.size();
      if (!outGone_.exchange(true)) err(item.Failure(Error::fromErrno(errno, "write", "standard output")));
      break;
    }
    text.remove_prefix(slice.size());
    queuedLive_ -= slice.size();
    liveProgress_ = Clock::now().time_since_epoch().count();
  }
  std::uint64_t one = 1;
  if (progress_) (void)!::write(progress_.get(), &one, sizeof one);
}

ConsolePrinter::Clock::time_point ConsolePrinter::liveProgress() const {
  return Clock::time_point(Clock::duration(liveProgress_.load()));
}

void ConsolePrinter::live(std::string text, FailureLine failureLine) {
  queuedLive_ += text.size();
  Item item{STDOUT_FILENO, std::move(text), {}, std::move(failureLine)};
  item.Live = true;
  queue(*outLane_, std::move(item));
}

void ConsolePrinter::queue(Lane& lane, Item item) {
  if (!lane.HasWriter) {
    write(item);
    return;
  }
  {
    std::lock_guard lock(lane.Mutex);
    if (!item.Live) lane.QueuedText += item.Text.size();
    lane.Items.push_back(std::move(item));
  }
  lane.Wake.notify_one();
}

void ConsolePrinter::err(std::string text) {
  Lane& lane = errLane();
  if (!lane.HasWriter) {
    (void)console::writeAll(STDERR_FILENO, text);
    return;
  }
  {
    std::lock_guard lock(lane.Mutex);
    if (lane.QueuedText + text.size() > maxQueuedText) {
      // (the text may be a block of several lines)
      lane.DroppedLines += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
      return;
    }
    if (lane.DroppedLines > 0) {
      std::string note = logger::formatLine(
          fmt::format("Dropped {} log lines: standard error was not being read", std::exchange(lane.DroppedLines, 0)));
      lane.QueuedText += note.size();
      lane.Items.push_back(Item{STDERR_FILENO, std::move(note), {}, {}});
    }
    lane.QueuedText += text.size();
    lane.Items.push_back(Item{STDERR_FILENO, std::move(text), {}, {}});
  }
  lane.Wake.notify_one();
}

void ConsolePrinter::out(Write write, FailureLine failureLine) {
  queue(*outLane_, Item{STDOUT_FILENO, {}, std::move(write), std::move(failureLine)});
}

bool ConsolePrinter::waitIdle(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (Lane* lane : {outLane_.get(), errLane_.get()}) {
    if (!lane) continue;
    std::unique_lock lock(lane->Mutex);
    if (!lane->Idle.wait_until(lock, until, [&] { return !lane->pending(); })) return false;
  }
  return true;
}

ConsolePrinter::Clock::time_point ConsolePrinter::lastProgress() {
  auto last = Clock::now();
  for (Lane* lane : {outLane_.get(), errLane_.get()}) {
    if (!lane) continue;
    std::lock_guard lock(lane->Mutex);
    if (lane->pending()) last = std::min(last, lane->Progress);
  }
  return last;
}

}  // namespace ze::io

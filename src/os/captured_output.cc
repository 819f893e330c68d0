#include "os/captured_output.h"

#include "os/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ze::os {

namespace {

constexpr size_t chunkSize = 64 << 10;
// Room for a chatty child's pipe: sixteen default pipefuls.
constexpr int busyPipeSize = 1 << 20;
// Memory comes in blocks that double from the smallest to the largest, so a
// quiet stream costs little and a chatty one costs one allocation per read.
constexpr size_t smallestBlock = 1 << 10;
constexpr size_t largestBlock = chunkSize;
// The file regions a stream writes to double in the same way, so that the
// record of where its bytes lie stays short however much it writes.
constexpr size_t smallestRegion = 1 << 20;
constexpr size_t largestRegion = 64 << 20;

}  // namespace

struct CapturedOutput::Block {
  std::unique_ptr<char[]> Data;
  size_t Begin = 0;  // bytes before it have gone to the file
  size_t Size = 0;
  size_t Capacity = 0;

  std::string_view kept() const { return {Data.get() + Begin, Size - Begin}; }
};

CapturedOutput::CapturedOutput(size_t memoryLimit) : CapturedOutput(std::make_shared<CaptureBudget>(memoryLimit)) {}

CapturedOutput::CapturedOutput(std::shared_ptr<CaptureBudget> budget) : budget_(std::move(budget)) {
  budget_->enter(*this);
}

CapturedOutput::~CapturedOutput() {
  budget_->leave(*this);
  for (const Extent& extent : extents_) budget_->file().release(extent.Offset, extent.Length);
}

// A read that fills the whole chunk found a full default-sized pipe: the
// child writes faster than it is read, and with a small pipe both sides wake
// each other for every 64 KiB. A larger pipe lets the child write on while
// the capture catches up (a child writing 1 GiB finishes about a third
// sooner). Tried once per stream; the system may refuse (a per-user cap on
// pipe memory), and the pipe then stays as it was.
void CapturedOutput::growPipe(int fd) {
  if (pipeGrown_) return;
  pipeGrown_ = true;
  (void)::fcntl(fd, F_SETPIPE_SZ, busyPipeSize);
}

Result<bool> CapturedOutput::readFrom(int fd) {
  char chunk[chunkSize];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      if (static_cast<size_t>(n) == sizeof chunk) growPipe(fd);
      append(std::string_view(chunk, static_cast<size_t>(n)));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    end();
    if (n == 0) return false;
    return fail(Error::fromErrno(errno, "read", "output"));
  }
}

void CapturedOutput::end() { budget_->end(*this); }

// Once a byte is dropped, so is everything after it: what is printed is the
// stream's beginning, whole, and the count says how much of its end is lost.
void CapturedOutput::append(std::string_view data) {
  while (dropped_ == 0 && !data.empty()) {
    if (place_ == Place::file) {
      data.remove_prefix(writeToFile(data));
      continue;
    }
    data.remove_prefix(keepInMemory(data));
    if (place_ != Place::file) break;  // moved meanwhile: the rest goes to the file
  }
  dropped_ += data.size();
}

size_t CapturedOutput::fillLastBlock(std::string_view data) {
  if (memory_.empty()) return 0;
  Block& last = memory_.back();
  size_t length = std::min(last.Capacity - last.Size, data.size());
  std::memcpy(last.Data.get() + last.Size, data.data(), length);
  last.Size += length;
  memorySize_ += length;
  return length;
}

size_t CapturedOutput::nextBlockCapacity() const {
  if (memory_.empty()) return smallestBlock;
  return std::min(memory_.back().Capacity * 2, largestBlock);
}

// Keeps what the budget gives room for; less when this stream was moved to
// the file meanwhile, or when nothing can make room.
size_t CapturedOutput::keepInMemory(std::string_view data) {
  size_t kept = fillLastBlock(data);
  std::string_view rest = data.substr(kept);
  if (rest.empty()) return kept;
  size_t capacity = budget_->take(*this, rest.size(), std::max(rest.size(), nextBlockCapacity()));
  if (capacity == 0) return kept;
  Block block{std::unique_ptr<char[]>(new char[capacity]), 0, rest.size(), capacity};
  std::memcpy(block.Data.get(), rest.data(), rest.size());
  memory_.push_back(std::move(block));
  memorySize_ += rest.size();
  charged_ += capacity;
  return data.size();
}

void CapturedOutput::record(off_t offset, size_t length) {
  if (!extents_.empty() && extents_.back().Offset + static_cast<off_t>(extents_.back().Length) == offset)
    extents_.back().Length += length;
  else
    extents_.push_back({offset, length});
  spilledSize_ += length;
}

// Writes as much of `data` as the file takes, region after region; when it
// fails, the stream is pinned to memory with the reason.
size_t CapturedOutput::writeToFile(std::string_view data) {
  SpillFile& file = budget_->file();
  size_t done = 0;
  while (done < data.size()) {
    if (regionLeft_ == 0) {
      regionLeft_ = std::clamp(spilledSize_, smallestRegion, largestRegion);
      regionAt_ = file.reserve(regionLeft_);
    }
    auto written = file.write(regionAt_, data.substr(done, regionLeft_));
    record(regionAt_, written.Length);
    regionAt_ += static_cast<off_t>(written.Length);
    regionLeft_ -= written.Length;
    done += written.Length;
    if (written.Error) {
      place_ = Place::pinned;
      spillError_ = std::move(written.Error);
      break;
    }
  }
  return done;
}

size_t CapturedOutput::moveToFile() {
  if (auto opened = budget_->file().open(); !opened) {
    place_ = Place::pinned;
    spillError_ = opened.error();
    return 0;
  }
  place_ = Place::file;
  size_t moved = 0;  // whole blocks
  for (Block& block : memory_) {
    size_t length = block.kept().size();
    size_t written = writeToFile(block.kept());
    block.Begin += written;
    memorySize_ -= written;
    if (written < length) break;
    ++moved;
  }
  size_t freed = 0;
  for (size_t i = 0; i < moved; ++i) freed += memory_[i].Capacity;
  memory_.erase(memory_.begin(), memory_.begin() + static_cast<std::ptrdiff_t>(moved));
  charged_ -= freed;
  return freed;
}

Status CapturedOutput::writeTo(int fd) const {
  for (const Extent& extent : extents_) ZE_TRY(budget_->file().copyTo(fd, extent.Offset, extent.Length));
  for (const Block& block : memory_)
    if (!console::writeAll(fd, block.kept())) return fail(Error::fromErrno(errno, "write", "output"));
  return {};
}

}  // namespace ze::os

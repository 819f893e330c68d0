#include "io/captured_output.h"

#include "os/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace ze::io {

namespace console = os::console;

namespace {

// What one read through a buffer takes at most.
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

// The bytes the pipe holds now; 0 at its end, and for a descriptor that is
// no pipe, which is then read a chunk at a time.
size_t CapturedOutput::bytesWaiting(int fd) {
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) return 0;
  // Asked once, when there is something to read: a stream that never
  // writes costs no call for it.
  if (pipeSize_ == 0) {
    int size = ::fcntl(fd, F_GETPIPE_SZ);
    pipeSize_ = size > 0 ? static_cast<size_t>(size) : chunkSize;
  }
  return static_cast<size_t>(waiting);
}

// A full pipe means the child waited for the capture: with a small pipe both
// sides wake each other for every 64 KiB. A larger pipe lets the child write
// on while the capture catches up (a child writing 1 GiB finishes about a
// third sooner). Tried once per stream; the system may refuse (a per-user
// cap on pipe memory), and the pipe then stays as it was. Such a stream is
// chatty, and goes to the file sooner.
void CapturedOutput::outran(int fd) {
  if (busy_) return;
  busy_ = true;
  int size = ::fcntl(fd, F_SETPIPE_SZ, busyPipeSize);
  if (size > 0) pipeSize_ = static_cast<size_t>(size);
}

Result<bool> CapturedOutput::readFrom(int fd) {
  while (true) {
    ssize_t n = readSome(fd);
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    end();
    if (n == 0) return false;
    return fail(Error::fromErrno(errno, "read", "output"));
  }
}

// Takes everything the pipe holds in one wake-up: read straight into the
// stream's memory in one call, or a chunk at a time into the file.
// It never asks for more than the pipe was found to hold, so a blocking pipe
// never blocks.
//
// splice(2) from the pipe into the file would save the copy into the
// buffer, but measured three times slower on ext4 (nearly all of it the
// kernel's own copy inside the splice, with the pipe held and the child
// waiting on it meanwhile).
ssize_t CapturedOutput::readSome(int fd) {
  size_t waiting = bytesWaiting(fd);
  if (waiting == 0) return readChunks(fd, 0);
  if (waiting >= pipeSize_) outran(fd);
  size_t done = 0;
  while (done < waiting) {
    size_t left = waiting - done;
    std::optional<ssize_t> n;
    if (dropped_ == 0 && place_ != Place::file) n = readIntoMemory(fd, left);
    if (!n) n = readChunks(fd, left);
    if (*n <= 0) return done > 0 ? static_cast<ssize_t>(done) : *n;
    done += static_cast<size_t>(*n);
  }
  return static_cast<ssize_t>(done);
}

// Reads `waiting` bytes (one chunk when not known) a chunk at a time, for
// what does not go straight into memory: the bytes bound for the file, and
// those that are dropped. A chunk that stays in the processor's cache
// between the read and the write costs less than one large buffer: 1 GiB
// through 1 MiB reads took longer (2.4-3.2 s against 1.8-2.7 s).
ssize_t CapturedOutput::readChunks(int fd, size_t waiting) {
  char chunk[chunkSize];
  size_t done = 0;
  do {
    ssize_t n = ::read(fd, chunk, waiting == 0 ? chunkSize : std::min(chunkSize, waiting - done));
    if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : n;
    append(std::string_view(chunk, static_cast<size_t>(n)));
    done += static_cast<size_t>(n);
  } while (done < waiting);
  return static_cast<ssize_t>(done);
}

// Reads into the last block's spare room and a new block the budget gives
// room for; nothing when this stream was moved to the file meanwhile, or
// when no room can be had.
std::optional<ssize_t> CapturedOutput::readIntoMemory(int fd, size_t waiting) {
  size_t spare = memory_.empty() ? 0 : memory_.back().Capacity - memory_.back().Size;
  size_t granted = 0;
  if (waiting > spare) {
    size_t need = waiting - spare;
    granted = budget_->take(*this, need, std::max(need, nextBlockCapacity()));
    if (place_ == Place::file) return std::nullopt;
  }
  if (spare + granted == 0) return std::nullopt;
  size_t first = spare > 0 ? memory_.size() - 1 : memory_.size();
  if (granted > 0) {
    memory_.push_back(Block{std::unique_ptr<char[]>(new char[granted]), 0, 0, granted});
    charged_ += granted;
  }
  std::array<iovec, 2> parts{};
  int count = 0;
  for (size_t i = first; i < memory_.size(); ++i)
    parts[static_cast<size_t>(count++)] = {memory_[i].Data.get() + memory_[i].Size,
                                           memory_[i].Capacity - memory_[i].Size};
  ssize_t n = ::readv(fd, parts.data(), count);
  if (n <= 0) return n;
  auto left = static_cast<size_t>(n);
  for (size_t i = first; i < memory_.size() && left > 0; ++i) {
    size_t length = std::min(left, memory_[i].Capacity - memory_[i].Size);
    memory_[i].Size += length;
    left -= length;
  }
  memorySize_ += static_cast<size_t>(n);
  return n;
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
  size_t length = std::min(capacity, rest.size());  // less for a stream the file failed
  Block block{std::unique_ptr<char[]>(new char[capacity]), 0, length, capacity};
  std::memcpy(block.Data.get(), rest.data(), length);
  memory_.push_back(std::move(block));
  memorySize_ += length;
  charged_ += capacity;
  return kept + length;
}

void CapturedOutput::record(off_t offset, size_t length) {
  if (!extents_.empty() && extents_.back().Offset + static_cast<off_t>(extents_.back().Length) == offset)
    extents_.back().Length += length;
  else
    extents_.push_back({offset, length});
  spilledSize_ += length;
}

void CapturedOutput::reserveRegion() {
  regionLeft_ = std::clamp(spilledSize_, smallestRegion, largestRegion);
  regionAt_ = budget_->file().reserve(regionLeft_);
}

// Writes as much of `data` as the file takes, region after region; when it
// fails, the stream is pinned to memory with the reason.
size_t CapturedOutput::writeToFile(std::string_view data) {
  SpillFile& file = budget_->file();
  size_t done = 0;
  while (done < data.size()) {
    if (regionLeft_ == 0) reserveRegion();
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

}  // namespace ze::io

/*
 * Turns the raw output of services into stamped records and appends them to one file per program
 * from a second thread. Bytes go through take(), which gathers whole records per file, then
 * queue(), which hands a batch to the writer thread, which opens, rotates and appends. The loop's
 * side owns the gathered records and the pause and drop state; the queue, the names and the losses
 * are shared under one mutex, beside a few atomics. One index stands for a program in all of
 * these, so entries are only ever added at the end.
 */
#include "supervisor/log_files.h"

#include "os/console.h"
#include "os/logger.h"
#include "os/printable.h"
#include "supervisor/log_record.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace ze::supervisor {

namespace {

constexpr std::string_view servicePrefix = "ze-";
constexpr std::string_view rotatedSuffix = ".1";
// Names the length of LogFiles::patience in words, so the two must be changed together.
constexpr std::string_view stuckReason = "the log writer wrote nothing for 2s";

// Cuts the prefix by its length without comparing it: "ze-mail" gives "mail.log". The size check
// keeps substr from throwing on a shorter name, which gives ".log".
std::string fileNameOf(std::string_view program) {
  std::string_view shortName = program.size() >= servicePrefix.size() ? program.substr(servicePrefix.size()) : "";
  return fmt::format("{}.log", shortName);
}

// A regular file beneath `folder`, opened for appending without following a
// link; a FIFO planted there cannot hold the open up.
Result<os::UniqueFd> openLogFile(int folder, const std::string& name) {
  os::UniqueFd fd(
      ::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               0600));
  std::string path = fmt::format("{}/{}", LogFiles::folderName, name);
  if (!fd) return fail(Error::fromErrno(errno, "open", path));
  struct stat status{};
  // The check is made on the open descriptor, not the path, so what is checked is what will be
  // written.
  if (::fstat(fd.get(), &status) != 0) return fail(Error::fromErrno(errno, "stat", path));
  if (!S_ISREG(status.st_mode)) return fail(fmt::format("open {}: not a regular file", path));
  return fd;
}

}  // namespace

// The writer thread and what it shares with the loop.
struct LogFiles::Writer {
  struct Target {
    std::string Name;
    // Empty before the first batch and again after a rotation; write() then opens the file by
    // name.
    os::UniqueFd Fd;
  };
  struct Loss {
    size_t Bytes = 0;
    // The first reason is kept; later losses of the same file only add to Bytes.
    std::string Reason;
  };

  os::UniqueFd Folder;
  os::UniqueFd Progress;  // an eventfd written after each batch
  std::mutex Mutex;
  std::condition_variable Wake;
  std::condition_variable Idle;
  std::deque<std::pair<size_t, std::string>> Queue;  // guarded by Mutex
  std::vector<std::string> Names;                    // guarded by Mutex
  std::vector<Loss> Losses;                          // guarded by Mutex
  bool Closing = false;                              // guarded by Mutex
  bool Done = false;                                 // guarded by Mutex
  // Bytes handed over and not yet written or given up, the batch being written included.
  std::atomic<size_t> Queued{0};
  std::atomic<bool> NewLoss{false};
  std::atomic<Clock::rep> LastProgress{Clock::now().time_since_epoch().count()};
  std::vector<Target> Targets;  // the writer thread's own
  std::thread Thread;

  void run();
  void write(size_t index, std::string_view batch);
  void rotate(Target& target);
  void lose(size_t index, size_t bytes, const std::string& reason);
  Clock::time_point lastProgress() const { return Clock::time_point(Clock::duration(LastProgress.load())); }
};

// Holds the mutex except while a batch is written, so the loop can queue during a slow write.
void LogFiles::Writer::run() {
  std::unique_lock lock(Mutex);
  while (true) {
    Wake.wait(lock, [&] { return !Queue.empty() || Closing; });
    // Closing alone does not end the thread: it leaves only once the queue is empty, so all that
    // was queued before is still tried.
    if (Queue.empty()) break;
    auto [index, batch] = std::move(Queue.front());
    Queue.pop_front();
    while (Targets.size() < Names.size()) Targets.push_back({Names[Targets.size()], {}});
    lock.unlock();
    write(index, batch);
    // A batch that failed counts here as well, so a full disk shows as losses and not as a writer
    // that is stuck.
    Queued -= batch.size();
    LastProgress = Clock::now().time_since_epoch().count();
    std::uint64_t one = 1;
    (void)!::write(Progress.get(), &one, sizeof one);
    lock.lock();
  }
  Done = true;
  Idle.notify_all();
}

// Called from both threads, by write() and by take(). It locks the mutex itself, so no caller may
// hold it.
void LogFiles::Writer::lose(size_t index, size_t bytes, const std::string& reason) {
  std::lock_guard lock(Mutex);
  if (Losses.size() <= index) Losses.resize(index + 1);
  Losses[index].Bytes += bytes;
  if (Losses[index].Reason.empty()) Losses[index].Reason = reason;
  NewLoss = true;
}

// The current file moves to SHORT.log.1 and a new one is begun. When the
// rename fails, the current file grows on.
void LogFiles::Writer::rotate(Target& target) {
  std::string rotated = target.Name + std::string(rotatedSuffix);
  if (::renameat(Folder.get(), target.Name.c_str(), Folder.get(), rotated.c_str()) != 0) return;
  // The descriptor still points at the renamed file; dropping it makes write() begin a new one
  // under the old name.
  target.Fd.reset();
}

// A batch is written whole or not at all: after a failed write the file is
// cut back to where the batch began, so that it holds whole records only.
void LogFiles::Writer::write(size_t index, std::string_view batch) {
  Target& target = Targets[index];
  std::string path = fmt::format("{}/{}", folderName, target.Name);
  struct stat status{};
  // With rotateAt at 67108864, a file of 67000000 bytes and a batch of 262144 would come to
  // 67262144, so it is rotated first. An empty file is never rotated, however large the batch.
  if (target.Fd && ::fstat(target.Fd.get(), &status) == 0 && status.st_size > 0 &&
      static_cast<size_t>(status.st_size) + batch.size() > rotateAt)
    rotate(target);
  if (!target.Fd) {
    auto opened = openLogFile(Folder.get(), target.Name);
    if (!opened) return lose(index, batch.size(), opened.error().message());
    target.Fd = std::move(*opened);
  }
  // A size of -1 means that it is not known where the batch begins, and then nothing is cut back.
  if (::fstat(target.Fd.get(), &status) != 0) status.st_size = -1;
  if (os::console::writeAll(target.Fd.get(), batch)) return;
  // Saved at once, since ftruncate may change errno before the reason is made.
  int error = errno;
  if (status.st_size >= 0) (void)!::ftruncate(target.Fd.get(), status.st_size);
  lose(index, batch.size(), Error::fromErrno(error, "write", path).message());
}

struct LogFiles::File {
  std::string Program;
  std::string Pending;  // records not yet queued
  // Zero until the first loss is logged, which is how reportLosses() tells a new loss from one
  // that has grown.
  size_t Reported = 0;  // the bytes lost that have been logged
};

// One start of a program. Each has its own begun lines, so a restart never continues a line of the
// run before, though both share a File.
struct LogFiles::Service {
  size_t File = 0;
  std::array<std::string, 2> Partial;  // per stream, a line begun

  std::string& of(OutputStream stream) { return Partial[stream == OutputStream::out ? 0 : 1]; }
};

Result<std::unique_ptr<LogFiles>> LogFiles::open(os::ChildWatch& watch) {
  std::string folder(folderName);
  auto cannot = [&](const std::string& why) { return fail(fmt::format("Cannot write the log files: {}", why)); };
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return cannot(Error::fromErrno(errno, "mkdir", folder).message());
  struct stat status{};
  // This gives a link a message of its own; the O_NOFOLLOW below still refuses one that is put
  // there after this check.
  if (::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
    return cannot(fmt::format("{} is a symbolic link, which they are not written through", folder));
  auto writer = std::make_unique<Writer>();
  writer->Folder = os::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!writer->Folder) return cannot(Error::fromErrno(errno, "open", folder).message());
  writer->Progress = os::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!writer->Progress) return cannot(Error::fromErrno(errno, "eventfd", folder).message());
  try {
    // The thread keeps a plain pointer, which stays good because moving the unique_ptr does not
    // move the Writer.
    writer->Thread = std::thread([w = writer.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return cannot(fmt::format("no thread: {}", e.what()));
  }
  watch.watchWake(writer->Progress.get());
  return std::unique_ptr<LogFiles>(new LogFiles(watch, std::move(writer)));
}

LogFiles::LogFiles(os::ChildWatch& watch, std::unique_ptr<Writer> writer)
    : watch_(watch), writer_(std::move(writer)) {}

// Waits without limit for the queue to be written, so a run whose finish() gave up must not be
// destroyed: localrun releases it instead. After a finish() that succeeded, the thread is already
// joined.
LogFiles::~LogFiles() {
  {
    std::lock_guard lock(writer_->Mutex);
    writer_->Closing = true;
  }
  writer_->Wake.notify_one();
  if (writer_->Thread.joinable()) writer_->Thread.join();
}

std::string LogFiles::pathOf(std::string_view program) {
  return fmt::format("{}/{}", folderName, fileNameOf(program));
}

size_t LogFiles::fileOf(const std::string& program) {
  if (auto found = fileIndex_.find(program); found != fileIndex_.end()) return found->second;
  size_t index = files_.size();
  files_.push_back(std::make_unique<File>(File{program, {}, 0}));
  fileIndex_.emplace(program, index);
  std::lock_guard lock(writer_->Mutex);
  // The name is in place before any batch can carry its index; run() extends Targets from Names
  // before it writes.
  writer_->Names.push_back(fileNameOf(program));
  writer_->Losses.resize(files_.size());
  return index;
}

std::shared_ptr<LogFiles::Service> LogFiles::add(const std::string& program) {
  auto service = std::make_shared<Service>();
  service->File = fileOf(program);
  return service;
}

void LogFiles::take(Service& service, OutputStream stream, std::string_view data) {
  File& file = *files_[service.File];
  std::string& partial = service.of(stream);
  // The begun line is counted as lost too, since its rest is dropped and it could not be
  // completed.
  if (dropping_) {
    writer_->lose(service.File, data.size() + partial.size(), std::string(stuckReason));
    partial.clear();
    return;
  }
  std::string header = log_record::header(log_record::stamp(log_record::SystemClock::now()), stream);
  auto record = [&](std::string_view tail) {
    file.Pending.append(header).append(partial).append(tail).push_back('\n');
    partial.clear();
  };
  if (data.empty() && !partial.empty()) record({});
  // As LinePrefixer::feed: whole lines, and pieces of maxLine of longer ones.
  while (!data.empty()) {
    size_t room = LinePrefixer::maxLine - partial.size();
    // One byte past the room is looked at, so that a line of exactly maxLine bytes with its
    // newline next is one record and not a full one and an empty one. Were maxLine 8 and 5 bytes
    // held, room would be 3 and "abc" with its newline would end the line.
    size_t look = std::min(data.size(), room + 1);
    if (const void* newline = std::memchr(data.data(), '\n', look)) {
      auto length = static_cast<size_t>(static_cast<const char*>(newline) - data.data());
      record(data.substr(0, length));
      data.remove_prefix(length + 1);
    } else if (data.size() > room) {
      record(data.substr(0, room));
      data.remove_prefix(room);
    } else {
      // What fits is kept even when it fills the line, as the newline may come with the next data;
      // partial therefore never exceeds maxLine.
      partial.append(data);
      break;
    }
  }
  if (file.Pending.size() >= batchSize) {
    queue(file);
    // Checked here as well as in send(), so that much output between two sends cannot pass
    // highWater unnoticed.
    regulate(Clock::now());
  }
}

void LogFiles::queue(File& file) {
  if (file.Pending.empty()) return;
  size_t index = fileIndex_.at(file.Program);
  // Added before the batch can be seen: otherwise the writer could subtract first and wrap the
  // unsigned count.
  writer_->Queued += file.Pending.size();
  {
    std::lock_guard lock(writer_->Mutex);
    writer_->Queue.emplace_back(index, std::exchange(file.Pending, {}));
  }
  writer_->Wake.notify_one();
}

void LogFiles::send(Clock::time_point now) {
  for (auto& file : files_) queue(*file);
  regulate(now);
  // The flag is cleared before the losses are read, so one that comes in meanwhile sets it again
  // for the next call.
  if (writer_->NewLoss.exchange(false)) reportLosses(false);
}

// Moves between reading, paused and dropping. At 17 MiB queued reading pauses, and it resumes at 4
// MiB; if the writer stalls with 10 MiB left, reading resumes but output is dropped until 4 MiB is
// reached. The gap between the marks keeps it from switching at every batch.
void LogFiles::regulate(Clock::time_point now) {
  size_t queued = writer_->Queued.load();
  if (paused_) {
    // Counted from the pause at the earliest: a writer that was idle before has an old last
    // progress and would seem stalled at once.
    bool stalled = now - std::max(pausedAt_, writer_->lastProgress()) >= patience;
    if (queued <= lowWater || stalled) {
      paused_ = false;
      dropping_ = stalled && queued > lowWater;
      watch_.resumeFollowed(os::ChildWatch::Consumer::files);
    }
  } else if (dropping_) {
    dropping_ = queued > lowWater;
  } else if (queued > highWater) {
    paused_ = true;
    pausedAt_ = now;
    watch_.pauseFollowed(os::ChildWatch::Consumer::files);
  }
}

std::optional<LogFiles::Clock::time_point> LogFiles::nextDeadline() const {
  if (!paused_) return std::nullopt;
  // The same sum as the stall test in regulate(), so a wake at this time finds the stall due.
  return std::max(pausedAt_, writer_->lastProgress()) + patience;
}

// A loss is logged when it begins, and its whole at the end when more was
// lost after that.
void LogFiles::reportLosses(bool final) {
  // Copied so that the logging is done without the mutex and cannot hold up the writer.
  std::vector<std::pair<size_t, std::string>> losses;
  {
    std::lock_guard lock(writer_->Mutex);
    for (const auto& loss : writer_->Losses) losses.emplace_back(loss.Bytes, loss.Reason);
  }
  for (size_t index = 0; index < losses.size() && index < files_.size(); ++index) {
    File& file = *files_[index];
    auto [bytes, reason] = losses[index];
    // If 100 bytes are lost and logged and the count grows to 300, later calls stay silent and the
    // final one logs 300.
    if (bytes == 0 || bytes == file.Reported || (!final && file.Reported > 0)) continue;
    file.Reported = bytes;
    os::logger::logf("Dropped {} bytes of {}: {}", bytes, os::printable(pathOf(file.Program)), os::printable(reason));
  }
}

bool LogFiles::finish(std::chrono::milliseconds timeout) {
  for (auto& file : files_) queue(*file);
  bool done = false;
  {
    std::unique_lock lock(writer_->Mutex);
    writer_->Closing = true;
    writer_->Wake.notify_one();
    // The wait gives up the mutex, which the writer needs to take the remaining batches and to set
    // Done.
    done = writer_->Idle.wait_for(lock, timeout, [&] { return writer_->Done; });
  }
  // Joined only after Done, when the thread has nothing left to write, so this cannot outlast the
  // timeout by a stuck write.
  if (done) writer_->Thread.join();
  reportLosses(true);
  return done;
}

}  // namespace ze::supervisor

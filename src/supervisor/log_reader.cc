#include "supervisor/log_reader.h"

#include "os/console.h"
#include "os/file_path.h"
#include "os/file_system.h"
#include "os/printable.h"
#include "supervisor/line_prefixer.h"
#include "supervisor/log_files.h"
#include "supervisor/log_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>

namespace ze::supervisor {

namespace {

constexpr std::string_view servicePrefix = "ze-";
constexpr std::string_view logSuffix = ".log";
constexpr std::string_view rotatedSuffix = ".log.1";
constexpr std::string_view binFolder = "bin";
// Each file is read through this much; a line longer than it (which the
// writer never makes) is shown in pieces.
constexpr size_t bufferSize = 1 << 20;
// Shown output is written in pieces of about this size.
constexpr size_t outputSlice = 256 << 10;
// Under -f, files are looked at again this often even without a word from
// inotify (a folder on a file system that does not report changes).
constexpr int followPollMs = 1000;

bool isFolder(int at, const std::string& name) {
  struct stat status{};
  return ::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

// A regular file beneath `folder`, never through a link, and never a FIFO
// that would hold the open up.
os::UniqueFd openLog(int folder, const std::string& name) {
  os::UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status{};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  return fd;
}

struct FileId {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> idOf(int fd) {
  struct stat status{};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return FileId{status.st_dev, status.st_ino};
}

// One file read line by line through a buffer of its own.
class LineReader {
 public:
  explicit LineReader(os::UniqueFd fd) : fd_(std::move(fd)), buffer_(new char[bufferSize]) {}

  int fd() const { return fd_.get(); }
  size_t offset() const { return offset_; }
  // The next whole line, without its newline, valid until the next call;
  // nullopt when the file has no more for now. With `takeLast`, a last
  // line without a newline counts as whole. With a pattern, lines that
  // hold none of its literals are passed over unread.
  std::optional<std::string_view> next(bool takeLast, const LogPattern* pattern) {
    while (true) {
      if (pattern && skipToCandidate(*pattern)) continue;
      if (auto* newline = static_cast<char*>(std::memchr(buffer_.get() + begin_, '\n', end_ - begin_))) {
        std::string_view line(buffer_.get() + begin_, static_cast<size_t>(newline - buffer_.get()) - begin_);
        begin_ = static_cast<size_t>(newline - buffer_.get()) + 1;
        return line;
      }
      if (begin_ == 0 && end_ == bufferSize) return take(end_);
      if (fill()) continue;
      if (takeLast && end_ > begin_) return take(end_ - begin_);
      return std::nullopt;
    }
  }

 private:
  // Moves to the start of the line that holds the next literal; true when
  // the buffer had none and more was read instead.
  bool skipToCandidate(const LogPattern& pattern) {
    std::string_view text(buffer_.get(), end_);
    size_t at = pattern.nextCandidate(text, begin_, search_);
    if (at != std::string_view::npos) {
      const void* newline = at > begin_ ? ::memrchr(buffer_.get() + begin_, '\n', at - begin_) : nullptr;
      if (newline) begin_ = static_cast<size_t>(static_cast<const char*>(newline) - buffer_.get()) + 1;
      return false;
    }
    // A literal may begin in the last line and end in what comes next.
    const void* last = end_ > begin_ ? ::memrchr(buffer_.get() + begin_, '\n', end_ - begin_) : nullptr;
    if (last) begin_ = static_cast<size_t>(static_cast<const char*>(last) - buffer_.get()) + 1;
    return (begin_ > 0 || end_ < bufferSize) && fill();
  }

  std::string_view take(size_t length) {
    std::string_view line(buffer_.get() + begin_, length);
    begin_ += length;
    return line;
  }

  // Keeps the line begun and reads more behind it; false when nothing came.
  bool fill() {
    if (begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    search_.clear();
    while (fd_ && end_ < bufferSize) {
      ssize_t n = ::read(fd_.get(), buffer_.get() + end_, bufferSize - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += static_cast<size_t>(n);
      offset_ += static_cast<size_t>(n);
      return true;
    }
    return false;
  }

  os::UniqueFd fd_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t offset_ = 0;  // bytes read from the file
  LogPattern::SearchState search_;
};

// One service's lines that pass the query, from its old file and then its
// current one, in file order.
class Source {
 public:
  Source(int folder, const std::string& program, const LogQuery& query)
      : folder_(folder), name_(program.substr(std::min(program.size(), servicePrefix.size()))), query_(query) {
    if (auto old = openLog(folder_, name_ + std::string(rotatedSuffix))) readers_.emplace_back(std::move(old));
    if (auto fd = openLog(folder_, name_ + std::string(logSuffix))) {
      current_ = idOf(fd.get());
      readers_.emplace_back(std::move(fd));
    }
  }

  // The next line that passes, valid until the next call; nullopt when
  // there is none for now.
  std::optional<log_record::Record> next() {
    while (!readers_.empty()) {
      bool last = readers_.size() > 1 || !query_.Follow;
      const LogPattern* pattern = query_.Pattern;
      while (auto line = readers_.front().next(last, pattern))
        if (auto record = accept(*line)) return record;
      if (readers_.size() == 1) break;
      readers_.pop_front();
    }
    return std::nullopt;
  }

  // Under -f, once next() has no more: starts on the file that now stands
  // under the name, after a rotation or a truncation.
  void reopenIfReplaced() {
    std::string file = name_ + std::string(logSuffix);
    struct stat status{};
    if (::fstatat(folder_, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    bool replaced = !current_ || !(FileId{status.st_dev, status.st_ino} == *current_);
    bool truncated = !replaced && !readers_.empty() && static_cast<size_t>(status.st_size) < readers_.back().offset();
    if (!replaced && !truncated) return;
    auto fd = openLog(folder_, file);
    if (!fd) return;
    current_ = idOf(fd.get());
    readers_.clear();
    readers_.emplace_back(std::move(fd));
  }

 private:
  // The line as a record when it passes; a line not in the format (a file
  // written by something else) is taken whole, with the last stamp seen.
  std::optional<log_record::Record> accept(std::string_view line) {
    auto record = log_record::parse(line);
    if (record)
      lastStamp_.assign(record->Stamp);
    else
      record = log_record::Record{lastStamp_, OutputStream::out, line};
    if (query_.Since && record->Stamp < *query_.Since) return std::nullopt;
    if (query_.Pattern && !query_.Pattern->matches(record->Text)) return std::nullopt;
    return record;
  }

  int folder_;
  std::string name_;
  const LogQuery& query_;
  std::deque<LineReader> readers_;
  std::optional<FileId> current_;
  std::string lastStamp_;
};

// Gathers the shown lines and writes them in large pieces.
class Output {
 public:
  Output(int fd, const LogQuery& query, const std::vector<std::string>& programs) : fd_(fd), query_(query) {
    std::vector<std::string> names;
    size_t width = 0;
    for (const auto& program : programs) {
      names.push_back(os::printable(program));
      width = std::max(width, names.back().size());
    }
    for (const auto& name : names) prefixes_.push_back(linePrefix(name, width, OutputStream::out, Colour::no));
  }

  void add(size_t source, const log_record::Record& record) {
    std::string& line = keeping() ? kept_.emplace_back() : pending_;
    line.append(prefixes_[source]);
    if (query_.Escape)
      line.append(os::printable(record.Text));
    else
      line.append(record.Text);
    line.push_back('\n');
    if (keeping() && kept_.size() > *query_.Lines) kept_.pop_front();
  }

  // Writes what is gathered once there is enough of it, or always with `all`.
  Status write(bool all) {
    if (!all && pending_.size() < outputSlice) return {};
    if (all)
      for (auto& line : std::exchange(kept_, {})) pending_.append(line);
    if (!os::console::writeAll(fd_, pending_)) return fail(Error::fromErrno(errno, "write", "standard output"));
    pending_.clear();
    return {};
  }

  // From now on every line is written as it comes: under -f, once the
  // last lines asked for are shown.
  void stopKeeping() { keepOff_ = true; }
  bool keeping() const { return query_.Lines && !keepOff_; }

 private:
  int fd_;
  const LogQuery& query_;
  std::vector<std::string> prefixes_;
  std::deque<std::string> kept_;
  std::string pending_;
  bool keepOff_ = false;
};

// Everything the files hold now, merged by stamp: the earliest first, and
// on equal stamps the service named first.
template <typename Add>
Status mergeAll(std::deque<Source>& sources, Output& output, Add add) {
  std::vector<std::optional<log_record::Record>> heads;
  heads.reserve(sources.size());
  for (auto& source : sources) heads.push_back(source.next());
  while (true) {
    std::optional<size_t> first;
    for (size_t i = 0; i < heads.size(); ++i)
      if (heads[i] && (!first || heads[i]->Stamp < heads[*first]->Stamp)) first = i;
    if (!first) return {};
    add(*first, *heads[*first]);
    ZE_TRY(output.write(false));
    heads[*first] = sources[*first].next();
  }
}

// Under -f: what the files gain, a round at a time, each round's lines
// sorted by stamp.
Status follow(const LogFolder& folder, std::deque<Source>& sources, Output& output) {
  os::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  std::string path = os::joinPath(folder.Workspace, std::string(LogFiles::folderName));
  if (watch)
    (void)::inotify_add_watch(watch.get(), path.c_str(),
                              IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE |
                                  IN_ONLYDIR | IN_DONT_FOLLOW);
  struct Line {
    std::string Stamp;
    size_t Source;
    OutputStream Stream;
    std::string Text;
  };
  while (true) {
    std::vector<Line> lines;
    for (size_t i = 0; i < sources.size(); ++i) {
      auto take = [&] {
        while (auto record = sources[i].next())
          lines.push_back({std::string(record->Stamp), i, record->Stream, std::string(record->Text)});
      };
      take();
      sources[i].reopenIfReplaced();
      take();
    }
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.Stamp < b.Stamp; });
    for (const Line& line : lines) output.add(line.Source, {line.Stamp, line.Stream, line.Text});
    ZE_TRY(output.write(true));
    pollfd ready{watch ? watch.get() : -1, POLLIN, 0};
    if (::poll(&ready, 1, followPollMs) > 0) {
      char events[4096];
      while (::read(watch.get(), events, sizeof events) > 0) {
      }
    }
  }
}

}  // namespace

Result<LogFolder> openLogFolder() {
  ZE_TRY_ASSIGN(std::string start, os::currentDirectory());
  std::string logs(LogFiles::folderName);
  std::optional<std::string> found;
  for (std::string folder = start;; folder = os::cleanPath(os::joinPath(folder, ".."))) {
    os::UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at && isFolder(at.get(), logs) && isFolder(at.get(), std::string(binFolder))) {
      found = folder;
      break;
    }
    if (folder == "/" || folder.empty()) break;
  }
  if (!found) {
    os::UniqueFd at(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at && isFolder(at.get(), logs)) found = start;
  }
  if (!found)
    return fail(fmt::format("no log files in {} or above it: run localrun --logs there first", os::printable(start)));
  std::string path = os::joinPath(*found, logs);
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno(errno, "open", os::printable(path)));
  return LogFolder{*found, std::move(fd)};
}

std::vector<std::string> knownServices(const LogFolder& folder) {
  std::set<std::string> known;
  int copy = ::dup(folder.Fd.get());
  if (DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr) {
    while (const dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      for (std::string_view suffix : {logSuffix, rotatedSuffix})
        if (name.ends_with(suffix) && name.size() > suffix.size() - 1)
          known.insert(std::string(servicePrefix) + std::string(name.substr(0, name.size() - suffix.size())));
    }
    ::closedir(dir);
  } else if (copy >= 0) {
    ::close(copy);
  }
  if (auto entries = os::listFolder(os::joinPath(folder.Workspace, std::string(binFolder))))
    for (const auto& name : *entries)
      if (name.starts_with(servicePrefix)) known.insert(name);
  return {known.begin(), known.end()};
}

Result<std::vector<std::string>> resolveServices(const std::vector<std::string>& names,
                                                 const std::vector<std::string>& known) {
  std::vector<std::string> programs;
  auto isKnown = [&](const std::string& name) { return std::binary_search(known.begin(), known.end(), name); };
  for (const std::string& name : names) {
    std::string program = isKnown(name) ? name : std::string(servicePrefix) + name;
    if (!isKnown(program)) {
      std::vector<std::string> shown;
      shown.reserve(known.size());
      for (const auto& each : known) shown.push_back(os::printable(each));
      return fail(fmt::format("unknown service \"{}\"; known: {}", os::printable(name),
                              shown.empty() ? std::string("none") : fmt::format("{}", fmt::join(shown, ", "))));
    }
    if (std::find(programs.begin(), programs.end(), program) == programs.end()) programs.push_back(program);
  }
  return programs;
}

Status showLogs(const LogFolder& folder, const LogQuery& query, int outFd) {
  std::deque<Source> sources;
  for (const auto& program : query.Programs) sources.emplace_back(folder.Fd.get(), program, query);
  Output output(outFd, query, query.Programs);
  ZE_TRY(mergeAll(sources, output, [&](size_t source, const log_record::Record& record) { output.add(source, record); }));
  ZE_TRY(output.write(true));
  if (!query.Follow) return {};
  output.stopKeeping();
  return follow(folder, sources, output);
}

}  // namespace ze::supervisor

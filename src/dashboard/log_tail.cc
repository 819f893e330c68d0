/*
 * Lets the log reader print one service's lines into an anonymous memory file, then reads that
 * file back as text and cuts it into separate strings. recentLogLines settles the service name
 * first, so a bad name or a missing log folder ends the call before any memory is taken. tailOf
 * bounds what is read back, so very long lines can leave fewer than the number asked for.
 */
#include "dashboard/log_tail.h"

#include "os/text/printable.h"
#include "os/unique_fd.h"
#include "supervisor/line_prefixer.h"
#include "supervisor/log_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ze::dashboard {

namespace {

// What the page is given at most, however long the lines: its end.
constexpr size_t maxLogBytes = 4 << 20;

// The whole of a memory file, or its last maxLogBytes, from the line that
// begins there.
Result<std::string> tailOf(int fd) {
  // The size comes from seeking to the end. pread below takes its own offset, so it doesn't matter
  // where the writer left the file position.
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return fail(Error::fromErrno(errno, "lseek", "the log lines"));
  off_t from = size > static_cast<off_t>(maxLogBytes) ? size - static_cast<off_t>(maxLogBytes) : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), from);
  if (n < 0) return fail(Error::fromErrno(errno, "read", "the log lines"));
  text.resize(static_cast<size_t>(n));
  // A cut at `from` usually lands inside a line, so everything through the first newline goes.
  // With 10 bytes too many, `from` is 10 and the text starts after the first newline at or beyond
  // byte 10. If the kept part has no newline at all, the result is empty.
  if (from > 0) text.erase(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1);
  return text;
}

}  // namespace

Result<std::vector<std::string>> recentLogLines(const std::string& service, size_t count) {
  ZE_TRY_ASSIGN(supervisor::LogFolder folder, supervisor::openLogFolder());
  ZE_TRY_ASSIGN(std::vector<std::string> programs,
                supervisor::resolveServices({service}, supervisor::knownServices(folder)));
  // The file has no path on disk, and its memory is released once the descriptor closes on return.
  os::UniqueFd memory(::memfd_create("ze-dashboard-log", MFD_CLOEXEC));
  if (!memory) return fail(Error::fromErrno(errno, "memfd_create", "the log lines"));
  supervisor::LogQuery query;
  query.Programs = programs;
  query.Lines = count;
  ZE_TRY(supervisor::showLogs(folder, query, memory.get()));
  ZE_TRY_ASSIGN(std::string text, tailOf(memory.get()));
  // One service: every line has the same prefix, "ze-mail | ".
  std::string prefix = supervisor::linePrefix(os::printable(programs.front()), os::printable(programs.front()).size(),
                                              supervisor::OutputStream::out, supervisor::Colour::no);
  std::vector<std::string> lines;
  // A last line without a newline ends at the text's size, and `at` then passes the size and stops
  // the loop. Empty lines in between are kept: "a\n\nb\n" gives "a", "" and "b", with no extra
  // entry for the final newline.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // A line that doesn't start with the prefix is passed on whole.
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    lines.emplace_back(line);
    at = end + 1;
  }
  return lines;
}

}  // namespace ze::dashboard

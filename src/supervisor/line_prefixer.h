// Live output of a followed service: each line it writes, on standard output
// or standard error, is passed on whole behind the service's name
// ("ze-auth | listening"). One prefixer serves one stream and holds no more
// than one line: a line longer than maxLine is passed on in pieces of
// maxLine bytes, each a line of its own, so memory stays flat whatever the
// service writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ze::supervisor {

enum class OutputStream { out, err };
enum class Colour { no, yes };

// The prefix of every line of service `name`: the name, its control
// characters escaped as os::printable() does, padded to `width`, then " | ". With colour the name takes a colour of its
// own, the same on every run, and a standard error line is marked by a red "!" in place of the bar.
std::string linePrefix(std::string_view name, size_t width, OutputStream stream, Colour colour);

class LinePrefixer {
 public:
  static constexpr size_t maxLine = 64 << 10;

  explicit LinePrefixer(std::string prefix) : prefix_(std::move(prefix)) {}

  // Appends to `out` every line that `data` completes, behind the prefix and
  // with its newline; keeps the rest of a line for the next call.
  void feed(std::string_view data, std::string& out);
  // Appends the line begun so far, if any, ended with a newline.
  void flush(std::string& out);
  // Forgets the line begun so far; gives its length.
  size_t discard();
  bool hasPartial() const { return !partial_.empty(); }

 private:
  void emit(std::string_view tail, std::string& out);

  std::string prefix_;
  std::string partial_;
};

}  // namespace ze::supervisor

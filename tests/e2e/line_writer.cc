// A service that writes many lines fast, for the live-output tests:
//
//   line_writer        writes ZE_E2E_LINE_BYTES bytes (rounded up to whole
//                      lines) of 80-byte lines to standard output, each
//                      numbered, in writes of whole lines, then exits 0
//
//   line_writer check PREFIX
//                      reads standard input, expects every line to be
//                      PREFIX followed by the next line line_writer writes
//                      (ZE_E2E_LINE_BYTES of them in all) and prints
//                      "ok BYTES", or where the first difference is and
//                      exits 1
//
// Checking in one pass, without a copy of the stream, keeps a test of a
// gigabyte fast.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t lineLength = 80;
constexpr size_t counterDigits = 12;

// Line n: n in 12 decimal digits, a blank, 66 bytes of a pattern that
// starts at an offset given by n, and a newline. The counter is kept as
// text and counted up in place: the writer must outpace the tool it feeds.
class Lines {
 public:
  Lines() {
    std::memset(line_, '0', counterDigits);
    line_[counterDigits] = ' ';
    line_[lineLength - 1] = '\n';
  }
  const char* next() {
    std::memcpy(line_ + counterDigits + 1, pattern + offset_, lineLength - counterDigits - 2);
    offset_ = (offset_ + 7) % 62;
    return line_;
  }
  void count() {
    for (size_t i = counterDigits; i-- > 0;) {
      if (line_[i] != '9') {
        ++line_[i];
        return;
      }
      line_[i] = '0';
    }
  }

 private:
  static constexpr char pattern[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  char line_[lineLength];
  size_t offset_ = 0;
};

bool writeAll(const std::string& buffer) {
  for (size_t at = 0; at < buffer.size();) {
    ssize_t n = ::write(STDOUT_FILENO, buffer.data() + at, buffer.size() - at);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Compares standard input, line by line, with PREFIX and the lines written.
int check(const std::string& prefix, unsigned long long bytes) {
  Lines lines;
  std::string expected;
  std::string pending;
  unsigned long long seen = 0;  // payload bytes matched
  unsigned long long number = 0;
  char chunk[1 << 16];
  auto mismatch = [&](const std::string& what) {
    std::printf("line %llu: %s\n", number, what.c_str());
    return 1;
  };
  for (ssize_t n; (n = ::read(STDIN_FILENO, chunk, sizeof chunk)) != 0;) {
    if (n < 0) return mismatch("read failed");
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (seen >= bytes) return mismatch("more lines than written");
      expected.assign(prefix).append(lines.next(), lineLength);
      lines.count();
      if (pending.compare(start, end + 1 - start, expected) != 0)
        return mismatch("differs: " + pending.substr(start, std::min<size_t>(end + 1 - start, 120)));
      seen += lineLength;
      ++number;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) return mismatch("a last line without its newline");
  if (seen < bytes) return mismatch("fewer lines than written");
  std::printf("ok %llu\n", seen);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* total = std::getenv("ZE_E2E_LINE_BYTES");
  unsigned long long bytes = total ? std::strtoull(total, nullptr, 10) : 0;
  if (argc == 3 && std::string(argv[1]) == "check")
    return check(argv[2], (bytes + lineLength - 1) / lineLength * lineLength);
  // Whole lines in writes no larger than PIPE_BUF, which a pipe keeps
  // whole: a reader never finds a line begun, so however long the writer
  // waits for the processor, the tool has no partial line to show.
  constexpr size_t bufferSize = 4096;
  std::string buffer;
  buffer.reserve(bufferSize);
  Lines lines;
  for (unsigned long long written = 0; written < bytes; written += lineLength, lines.count()) {
    buffer.append(lines.next(), lineLength);
    if (buffer.size() + lineLength > bufferSize) {
      if (!writeAll(buffer)) return 1;
      buffer.clear();
    }
  }
  return writeAll(buffer) ? 0 : 1;
}

// lines: a service that writes ZE_BENCH_LINES lines of 80 bytes (see
// line_pattern.h) to its standard output, in writes of 819 lines (65,520
// bytes), and exits 0. Its number comes from its name, ze-lines-NNN.
#include <errno.h>
#include <libgen.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "line_pattern.h"

enum { linesPerWrite = 819 };

static unsigned numberOf(char* argv0) {
  const char* name = basename(argv0);
  const char* digits = strrchr(name, '-');
  return digits ? (unsigned)strtoul(digits + 1, NULL, 10) : 0;
}

int main(int argc, char** argv) {
  (void)argc;
  const char* text = getenv("ZE_BENCH_LINES");
  uint64_t total = text ? strtoull(text, NULL, 10) : 1000;
  unsigned child = numberOf(argv[0]);
  static char buffer[linesPerWrite * lineSize];
  uint64_t seq = 0;
  while (seq < total) {
    size_t count = 0;
    for (; count < linesPerWrite && seq < total; ++count, ++seq) lineFormat(buffer + count * lineSize, child, seq);
    size_t length = count * lineSize;
    size_t done = 0;
    while (done < length) {
      ssize_t n = write(STDOUT_FILENO, buffer + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 1;
      done += (size_t)n;
    }
  }
  return 0;
}

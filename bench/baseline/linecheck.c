// linecheck: reads a supervisor's output of `lines` services from standard
// input and says what of it arrived.
//
//   linecheck CHILDREN LINES      the services ze-lines-001 .. CHILDREN
//
// A line is taken as a service's line if it holds '@': what comes before is
// the supervisor's prefix, which must name the same service (ze-lines-N)
// where it names one; the rest must be exactly the 80-byte line that service
// wrote next (line_pattern.h). Lines without '@' (a supervisor's own) are
// counted apart. Prints one line of counts; exits 0 when every line of
// every service came once, whole and in order, and nothing else was wrong.
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "line_pattern.h"

static uint64_t* nextSeq;  // per service: the line expected next
static uint64_t* goodOf;   // per service: its lines that came right
static unsigned children;
static uint64_t linesEach;
static uint64_t good, lost, bad, repeated, other, misnamed, bytesRead;

static int digitsAt(const char* p, size_t count, uint64_t* value) {
  uint64_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9') return 0;
    v = v * 10 + (uint64_t)(p[i] - '0');
  }
  *value = v;
  return 1;
}

// The number that a service's name gives, from its digits at `p` (before
// `end`); -1 when there are none.
static int64_t namedNumber(const char* p, const char* end) {
  int64_t v = -1;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) v = (v < 0 ? 0 : v * 10) + (*p - '0');
  return v;
}

// One line, without its newline.
static void checkLine(const char* line, size_t length) {
  const char* at = memchr(line, '@', length);
  if (!at) {
    ++other;
    return;
  }
  size_t prefix = (size_t)(at - line);
  size_t payload = length - prefix;
  uint64_t child, seq;
  if (payload != lineSize - 1 || !digitsAt(at + 1, 4, &child) || at[5] != ' ' || !digitsAt(at + 6, 12, &seq) ||
      at[18] != ' ' || child < 1 || child > children || seq >= linesEach ||
      memcmp(at + lineHeaderSize, lineFillerSource() + seq % 26, lineFillerSize) != 0) {
    ++bad;
    return;
  }
  const char* name = memmem(line, prefix, "ze-lines-", 9);
  if (name && namedNumber(name + 9, at) != (int64_t)child) {
    ++misnamed;
    return;
  }
  if (seq == nextSeq[child]) {
    ++good;
    ++goodOf[child];
    ++nextSeq[child];
  } else if (seq > nextSeq[child]) {  // a gap: the lines before it are lost, this one came
    lost += seq - nextSeq[child];
    ++good;
    ++goodOf[child];
    nextSeq[child] = seq + 1;
  } else {
    ++repeated;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: linecheck CHILDREN LINES\n");
    return 2;
  }
  children = (unsigned)strtoul(argv[1], NULL, 10);
  linesEach = strtoull(argv[2], NULL, 10);
  nextSeq = calloc((size_t)children + 1, sizeof *nextSeq);
  goodOf = calloc((size_t)children + 1, sizeof *goodOf);
  enum { chunk = 1 << 20, longest = 1 << 16 };
  static char buffer[chunk + longest];
  size_t kept = 0;  // a line begun in the previous read
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer + kept, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("linecheck: read");
      return 1;
    }
    if (n == 0) break;
    bytesRead += (uint64_t)n;
    size_t end = kept + (size_t)n;
    size_t start = 0;
    for (;;) {
      char* newline = memchr(buffer + start, '\n', end - start);
      if (!newline) break;
      checkLine(buffer + start, (size_t)(newline - buffer) - start);
      start = (size_t)(newline - buffer) + 1;
    }
    kept = end - start;
    if (kept > longest) {  // no line of ours is that long
      ++bad;
      kept = 0;
    }
    memmove(buffer, buffer + start, kept);
  }
  if (kept > 0) ++bad;  // a last line without its newline
  uint64_t complete = 0;
  for (unsigned c = 1; c <= children; ++c) {
    lost += linesEach - (nextSeq[c] < linesEach ? nextSeq[c] : linesEach);
    if (goodOf[c] == linesEach) ++complete;
  }
  printf("good=%" PRIu64 " lost=%" PRIu64 " bad=%" PRIu64 " repeated=%" PRIu64 " misnamed=%" PRIu64 " other=%" PRIu64
         " read=%" PRIu64 " complete=%" PRIu64 "/%u\n",
         good, lost, bad, repeated, misnamed, other, bytesRead, complete, children);
  return good == (uint64_t)children * linesEach && !bad && !repeated && !misnamed ? 0 : 1;
}

// lag: reads a supervisor's output of `tick` services from standard input
// and prints, for each stamped line, its sequence number and how long it
// took from the service's write to this read, in microseconds:
//
//   SEQ MICROSECONDS
//
// The clock is read once per read(2) that returns, before the lines it
// brought are looked at.
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static uint64_t nowNs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

static void report(const char* line, size_t length, uint64_t arrived) {
  const char* tick = memmem(line, length, "@tick ", 6);
  const char* stamp = memmem(line, length, " T=", 3);
  if (!tick || !stamp) return;
  long seq = strtol(tick + 6, NULL, 10);
  uint64_t sent = strtoull(stamp + 3, NULL, 10);
  printf("%ld %.1f\n", seq, arrived >= sent ? (double)(arrived - sent) / 1000.0 : -1.0);
}

int main(void) {
  static char buffer[1 << 16];
  size_t kept = 0;
  for (;;) {
    if (kept == sizeof buffer) kept = 0;  // no line of ours is that long
    ssize_t n = read(STDIN_FILENO, buffer + kept, sizeof buffer - kept - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    uint64_t arrived = nowNs();
    size_t end = kept + (size_t)n;
    size_t start = 0;
    char* newline;
    while ((newline = memchr(buffer + start, '\n', end - start))) {
      *newline = '\0';
      report(buffer + start, (size_t)(newline - buffer) - start, arrived);
      start = (size_t)(newline - buffer) + 1;
    }
    kept = end - start;
    memmove(buffer, buffer + start, kept);
  }
  return 0;
}

// tick: a service that writes ZE_BENCH_LINES lines (default 100), one every
// ZE_BENCH_TICK_MS milliseconds (default 100), each stamped with the
// CLOCK_MONOTONIC time taken just before its write(2):
//
//   @tick SEQ T=NANOSECONDS\n
//
// `lag`, reading the supervisor's output on the same machine, subtracts the
// stamp from the time the line reached it.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static uint64_t nowNs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

int main(void) {
  const char* lines = getenv("ZE_BENCH_LINES");
  const char* period = getenv("ZE_BENCH_TICK_MS");
  long count = lines ? strtol(lines, NULL, 10) : 100;
  long ms = period ? strtol(period, NULL, 10) : 100;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long seq = 0; seq < count; ++seq) {
    next.tv_nsec += ms * 1000000;
    while (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
    }
    char line[64];
    int length = snprintf(line, sizeof line, "@tick %ld T=%llu\n", seq, (unsigned long long)nowNs());
    if (write(STDOUT_FILENO, line, (size_t)length) != length) return 1;
  }
  return 0;
}

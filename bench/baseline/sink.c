// sink: reads its standard input to the end and checks that it is exactly
// the stream spew writes, EXPECTED bytes long. Prints "BYTES ok" and exits 0,
// or names the first wrong offset and exits 1.
//
//   sink EXPECTED [STREAM]
//
// With STREAM, the input must be EXPECTED / STREAM whole spew streams of
// STREAM bytes each, one after the other: many children's outputs printed
// one block each, none cut, mixed or reordered inside.
//
// With ZE_BENCH_T0 set to a CLOCK_MONOTONIC time in nanoseconds, it also
// prints to standard error when the first byte came and when the stream
// ended, in seconds after that time: where a supervisor spends its time.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "pattern.h"

static char filler[patternBlockSize];
static uint64_t streamBytes;  // 0: one stream

static double secondsSince(const char* t0) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return ((double)now.tv_sec * 1e9 + (double)now.tv_nsec - strtod(t0, NULL)) / 1e9;
}

// Checks `length` bytes that sit at stream offset `offset`; returns the index
// of the first wrong byte, or `length`.
static size_t check(const char* data, size_t length, uint64_t offset) {
  size_t i = 0;
  while (i < length) {
    uint64_t at = offset + i;  // in its stream
    if (streamBytes) at %= streamBytes;
    uint64_t block = at / patternBlockSize;
    size_t position = (size_t)(at % patternBlockSize);
    size_t run = patternBlockSize - position;
    if (run > length - i) run = length - i;
    if (streamBytes && run > streamBytes - at) run = (size_t)(streamBytes - at);
    size_t j = 0;
    char header[8];
    patternHeader(header, block);
    for (; position + j < 8 && j < run; ++j)
      if (data[i + j] != header[position + j]) return i + j;
    if (j < run && memcmp(data + i + j, filler + position + j, run - j) != 0) {
      for (; j < run; ++j)
        if (data[i + j] != filler[position + j]) return i + j;
    }
    i += run;
  }
  return length;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: sink EXPECTED [STREAM]\n");
    return 2;
  }
  uint64_t expected = strtoull(argv[1], NULL, 10);
  if (argc == 3) streamBytes = strtoull(argv[2], NULL, 10);
  for (size_t i = 0; i < patternBlockSize; ++i) filler[i] = patternFiller(i);
  static char buffer[1 << 20];
  uint64_t offset = 0;
  const char* t0 = getenv("ZE_BENCH_T0");
  double first = -1;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("sink: read");
      return 1;
    }
    if (n == 0) break;
    if (t0 && first < 0) first = secondsSince(t0);
    size_t bad = check(buffer, (size_t)n, offset);
    if (bad != (size_t)n) {
      printf("wrong byte at offset %" PRIu64 "\n", offset + bad);
      return 1;
    }
    offset += (uint64_t)n;
  }
  if (t0) fprintf(stderr, "first byte %.3f s, end %.3f s\n", first, secondsSince(t0));
  if (offset != expected) {
    printf("%" PRIu64 " bytes, expected %" PRIu64 "\n", offset, expected);
    return 1;
  }
  printf("%" PRIu64 " ok\n", offset);
  return 0;
}

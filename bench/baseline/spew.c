// spew: a service that writes ZE_BENCH_SPEW_BYTES bytes (default 1 GiB) to
// its standard output and exits 0, for the output benchmark.
//
// The stream is made of 64 KiB blocks; each begins with its block number as
// 8 little-endian bytes and is filled with a fixed pattern after that, so
// `sink` can tell a lost, doubled or reordered block, not only a short count.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pattern.h"

int main(void) {
  const char* text = getenv("ZE_BENCH_SPEW_BYTES");
  uint64_t total = text ? strtoull(text, NULL, 10) : (uint64_t)1 << 30;
  static char buffer[patternBlocksPerWrite * patternBlockSize];
  uint64_t block = 0;
  uint64_t written = 0;
  while (written < total) {
    for (size_t b = 0; b < patternBlocksPerWrite; ++b) patternFillBlock(buffer + b * patternBlockSize, block + b);
    size_t length = sizeof buffer;
    if (total - written < length) length = (size_t)(total - written);
    size_t done = 0;
    while (done < length) {
      ssize_t n = write(STDOUT_FILENO, buffer + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 1;
      done += (size_t)n;
    }
    written += length;
    block += patternBlocksPerWrite;
  }
  return 0;
}

// The byte stream that spew writes and sink checks: 64 KiB blocks, each the
// block's number as 8 little-endian bytes followed by a fixed filler.
#pragma once

#include <stdint.h>
#include <string.h>

enum { patternBlockSize = 64 << 10, patternBlocksPerWrite = 16 };

// The byte at `position` (0 .. patternBlockSize-1) of any block, past its
// number.
static inline char patternFiller(size_t position) { return (char)('a' + position % 26); }

static inline void patternHeader(char header[8], uint64_t block) {
  for (int i = 0; i < 8; ++i) header[i] = (char)(block >> (8 * i));
}

static inline void patternFillBlock(char* out, uint64_t block) {
  static char filler[patternBlockSize];
  if (filler[8] == 0)
    for (size_t i = 0; i < patternBlockSize; ++i) filler[i] = patternFiller(i);
  patternHeader(out, block);
  memcpy(out + 8, filler + 8, patternBlockSize - 8);
}

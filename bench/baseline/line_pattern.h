// The lines that `lines` writes and `linecheck` checks: 80 bytes each,
//
//   @CCCC SSSSSSSSSSSS <60 bytes of filler>\n
//
// C the writer's number (from its name, ze-lines-NNN), S the line's number
// in its stream, and a filler that depends on S, so that a lost, doubled,
// reordered, cut or mixed line is told apart from a good one.
#pragma once

#include <stdint.h>
#include <string.h>

enum { lineSize = 80, lineHeaderSize = 19, lineFillerSize = lineSize - lineHeaderSize - 1 };

// 26 + lineFillerSize letters: line S's filler starts at S % 26.
static inline const char* lineFillerSource(void) {
  static char letters[26 + lineFillerSize];
  if (letters[0] == 0)
    for (size_t i = 0; i < sizeof letters; ++i) letters[i] = (char)('a' + i % 26);
  return letters;
}

// Writes `value`'s last `count` decimal digits, zero-padded, at `out`.
static inline void lineDigits(char* out, size_t count, uint64_t value) {
  for (size_t i = count; i-- > 0; value /= 10) out[i] = (char)('0' + value % 10);
}

static inline void lineFormat(char out[lineSize], unsigned child, uint64_t seq) {
  out[0] = '@';
  lineDigits(out + 1, 4, child);
  out[5] = ' ';
  lineDigits(out + 6, 12, seq);
  out[18] = ' ';
  memcpy(out + lineHeaderSize, lineFillerSource() + seq % 26, lineFillerSize);
  out[lineSize - 1] = '\n';
}

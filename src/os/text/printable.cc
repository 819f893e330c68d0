/*
 * Rewrites text so that control characters and broken UTF-8 show as escapes. printable() walks the
 * bytes once: ASCII is copied or goes through appendControl(), and from 0x80 on sequenceLength()
 * decides whether a whole character is taken or a single byte escaped.
 */
#include "os/text/printable.h"

#include <fmt/format.h>

namespace ze::os {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Length of the valid UTF-8 sequence starting at text[i], or 0.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = at(i);
  const std::size_t left = text.size() - i;
  const auto continuation = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
  if (b < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes with nothing to continue, and 0xC0 and 0xC1 could only
  // begin overlong forms of ASCII.
  if (b < 0xC2) return 0;
  if (b < 0xE0) return left >= 2 && continuation(i + 1) ? 2 : 0;
  if (b < 0xF0) {
    // The length is tested first, so a sequence cut off at the end of the text gives 0 without a
    // read past it.
    if (left < 3 || !continuation(i + 1) || !continuation(i + 2)) return 0;
    if (b == 0xE0 && at(i + 1) < 0xA0) return 0;  // overlong
    if (b == 0xED && at(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b < 0xF5) {
    if (left < 4 || !continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
    if (b == 0xF0 && at(i + 1) < 0x90) return 0;  // overlong
    if (b == 0xF4 && at(i + 1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void appendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      out += fmt::format("\\x{:02x}", c);
  }
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (isControl(c))
        appendControl(out, c);
      else
        out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t length = sequenceLength(text, i);
    if (length == 0) {
      // Moves on by one byte only, so that what follows is judged afresh: the bytes E2 82 41
      // become \xe2\x82A.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0085 is encoded as C2 85: after C2 the second byte equals the code point, so it can be
      // printed as it is.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));  // a C1 control
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace ze::os

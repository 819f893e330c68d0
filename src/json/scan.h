// The lexical layer of the JSON reader: a cursor over the text, whitespace,
// strings with their escapes and UTF-8 checks, numbers and literals. The
// scanning functions only record where and what went wrong in the cursor's
// fault; the reader turns a fault into a message once, at the edge.
//
// The UTF-8 and hexadecimal helpers at the top are also what the
// configuration readers decode their own escapes with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ze::json {

// ---------------------------------------------------------------------------
// Text helpers.

inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Appends the UTF-8 encoding of code point `code` (at most U+10FFFF).
void appendUtf8(std::string& out, std::uint32_t code);

// The value of hexadecimal digit `ch`, or -1 when it is none.
inline int hexDigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The value of the four hex digits at `text[at]`, if there are four.
std::optional<std::uint32_t> hexQuad(std::string_view text, std::size_t at);

// Length of the valid UTF-8 sequence at `p`, or 0 when the bytes there do
// not start one (overlong forms, surrogates and code points above U+10FFFF
// included). Invalid input is then replaced one byte at a time.
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char b = p[0];
  const auto available = static_cast<std::size_t>(end - p);
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;
  if (b < 0xE0) return available >= 2 && continuation(p[1]) ? 2 : 0;
  if (b < 0xF0) {
    if (available < 3) return 0;
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && continuation(p[2]) ? 3 : 0;
  }
  if (b < 0xF5) {
    if (available < 4) return 0;
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The cursor and its faults.

enum class Problem { endOfInput, invalidCharacter, tooDeep, numberOutOfRange };

struct Fault {
  json::Problem Problem;
  std::size_t Offset;
  std::string_view Context;  // "looking for beginning of value", ...
  std::string_view Number;   // the literal, for numberOutOfRange
};

// Works on the whole text, so that offsets in faults are absolute.
struct Cursor {
  const char* Begin;
  const char* At;  // the next byte to read
  const char* End;
  json::Fault Fault{};

  bool atEnd() const { return At == End; }
  std::size_t offset() const { return static_cast<std::size_t>(At - Begin); }
  unsigned char peek() const { return static_cast<unsigned char>(*At); }

  bool failEnd() {
    Fault = {Problem::endOfInput, offset(), {}, {}};
    return false;
  }
  bool failChar(std::string_view context) {
    Fault = {Problem::invalidCharacter, offset(), context, {}};
    return false;
  }
  // An invalid character at the cursor, or the end of input if there is none.
  bool failHere(std::string_view context) { return atEnd() ? failEnd() : failChar(context); }
};

// What the reader was looking for when a character did not fit.
inline constexpr std::string_view beginningOfValue = "looking for beginning of value";
inline constexpr std::string_view beginningOfKey = "looking for beginning of object key string";
inline constexpr std::string_view afterKey = "after object key";
inline constexpr std::string_view afterMember = "after object key:value pair";
inline constexpr std::string_view afterElement = "after array element";
inline constexpr std::string_view afterTopLevel = "after top-level value";

inline void skipSpace(Cursor& c) {
  while (c.At != c.End && (*c.At == ' ' || *c.At == '\n' || *c.At == '\r' || *c.At == '\t')) ++c.At;
}

inline bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// ---------------------------------------------------------------------------
// Tokens. Each returns false with the cursor's fault set.

// The cursor stands on the opening quote; appends the decoded text to `out`.
bool scanString(Cursor& c, std::string& out);

// The cursor stands on '-' or a digit. Moves past the literal, checking
// its syntax only; `integral` tells whether it has neither fraction nor
// exponent.
bool scanNumberSyntax(Cursor& c, bool& integral);

// The cursor stands on '-' or a digit. A number beyond a double's range is
// a fault, one too small for it reads as zero.
bool scanNumber(Cursor& c, double& value);

// The cursor stands on the literal's first letter.
bool scanLiteral(Cursor& c, std::string_view literal, std::string_view context);

}  // namespace ze::json

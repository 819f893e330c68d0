/*
 * Scans strings, numbers and literals from a cursor, moving it forward as bytes are accepted. A
 * failing token function records a fault at the cursor and returns false, leaving the cursor
 * wherever it stopped; putting it back is up to the caller. Strings are copied in runs of
 * unchanged bytes, broken only by escapes and invalid UTF-8. Numbers are checked against the JSON
 * grammar first and converted afterwards, so the conversion never decides what counts as a number.
 */
#include "json/scan.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace ze::json {

// Splits the code into six-bit groups behind a lead byte that tells the length: U+20AC becomes E2
// 82 AC. Surrogates are not filtered here; scanEscape() replaces them beforehand.
void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::optional<std::uint32_t> hexQuad(std::string_view text, std::size_t at) {
  // The first test keeps the unsigned subtraction from wrapping when `at` lies past the end.
  if (at > text.size() || text.size() - at < 4) return std::nullopt;
  std::uint32_t code = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hexDigitValue(text[i]);
    if (digit < 0) return std::nullopt;
    code = code * 16 + static_cast<std::uint32_t>(digit);
  }
  return code;
}

namespace {

// Classes of bytes inside a string literal.
enum : std::uint8_t { plainByte, quoteByteClass, backslashByte, controlByte, highByte };

// Bytes not set here keep the value 0, so plainByte must remain the first enumerator. 0x7F counts
// as plain.
constexpr std::array<std::uint8_t, 256> stringByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 0x20; ++b) classes[b] = controlByte;
  for (int b = 0x80; b < 0x100; ++b) classes[b] = highByte;
  classes['"'] = quoteByteClass;
  classes['\\'] = backslashByte;
  return classes;
}();

// Reads the four hex digits after "\u" (the cursor stands on the first).
bool scanHex4(Cursor& c, std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    if (c.atEnd()) return c.failEnd();
    const int digit = hexDigitValue(*c.At);
    if (digit < 0) return c.failChar("in \\u hexadecimal character escape");
    value = value * 16 + static_cast<std::uint32_t>(digit);
    ++c.At;
  }
  return true;
}

// A low surrogate escape right at the cursor, consumed only if it is one.
bool takeLowSurrogate(Cursor& c, std::uint32_t& low) {
  // Returning false is no fault: the cursor has not moved, and scanString() goes on to read
  // whatever stands there, reporting a malformed escape itself.
  if (c.End - c.At < 6 || c.At[0] != '\\' || c.At[1] != 'u') return false;
  const auto value = hexQuad(std::string_view(c.At + 2, 4), 0);
  if (!value || *value < 0xDC00 || *value > 0xDFFF) return false;
  low = *value;
  c.At += 6;
  return true;
}

// The cursor stands just after a backslash.
bool scanEscape(Cursor& c, std::string& out) {
  if (c.atEnd()) return c.failEnd();
  const char ch = *c.At;
  switch (ch) {
    case '"':
      out.push_back('"');
      break;
    case '\\':
      out.push_back('\\');
      break;
    case '/':
      out.push_back('/');
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u': {
      ++c.At;
      std::uint32_t cp = 0;
      if (!scanHex4(c, cp)) return false;
      // Each half of a pair carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. A high half followed by some other escape yields U+FFFD, and that escape is then
      // decoded on its own.
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        std::uint32_t low = 0;
        if (cp <= 0xDBFF && takeLowSurrogate(c, low)) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else {
          cp = 0xFFFD;  // a surrogate without its partner
        }
      }
      appendUtf8(out, cp);
      return true;
    }
    default:
      return c.failChar("in string escape code");
  }
  // Steps over the one-letter escapes; the "u" case returns earlier because its digits are already
  // consumed.
  ++c.At;
  return true;
}

// When from_chars reports a number out of range, tells whether it is too
// large (rather than too small, which reads as zero): the decimal exponent
// of its first significant digit decides.
bool overflows(std::string_view literal) {
  // Only the sign of the result matters, since from_chars has already found the value far too
  // large or far too small. "1e400" has one integer digit, so 1 + 400 is positive and it
  // overflows; "0.001e-400" has two zeros after the point, so -2 - 400 is negative and it reads as
  // zero.
  std::size_t i = literal.front() == '-' ? 1 : 0;
  long long leadingExponent = 0;  // position of the first nonzero digit
  bool seenNonzero = false;
  bool afterPoint = false;
  long long integerDigits = 0;
  long long zerosAfterPoint = 0;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    const char ch = literal[i];
    if (ch == '.') {
      afterPoint = true;
      continue;
    }
    if (!seenNonzero && ch == '0') {
      if (afterPoint) ++zerosAfterPoint;
      continue;
    }
    if (!seenNonzero) {
      seenNonzero = true;
      leadingExponent = afterPoint ? -zerosAfterPoint : 0;
    }
    if (!afterPoint) ++integerDigits;
  }
  if (!seenNonzero) return false;
  // Digits are counted from the first nonzero one, so a count above zero means that digit stands
  // before the point.
  if (integerDigits > 0) leadingExponent = integerDigits;
  long long exponent = 0;
  if (i < literal.size()) {
    ++i;
    bool negative = false;
    if (literal[i] == '+' || literal[i] == '-') negative = literal[i++] == '-';
    for (; i < literal.size(); ++i) {
      // The cap keeps an exponent with very many digits from overflowing the accumulator.
      exponent = std::min<long long>(exponent * 10 + (literal[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  return leadingExponent + exponent > 0;
}

}  // namespace

// The cursor stands on the opening quote; appends the decoded text to `out`.
bool scanString(Cursor& c, std::string& out) {
  ++c.At;
  // `run` marks the first byte not yet copied to `out`. Each path that appends something else must
  // flush the run first and restart it after the bytes it consumed.
  const char* run = c.At;
  for (;;) {
    while (c.At != c.End && stringByteClasses[static_cast<unsigned char>(*c.At)] == plainByte) ++c.At;
    if (c.atEnd()) return c.failEnd();
    switch (stringByteClasses[c.peek()]) {
      case quoteByteClass:
        out.append(run, c.At);
        ++c.At;
        return true;
      case backslashByte:
        out.append(run, c.At);
        ++c.At;
        if (!scanEscape(c, out)) return false;
        run = c.At;
        break;
      case controlByte:
        return c.failChar("in string literal");
      default: {
        const auto* p = reinterpret_cast<const unsigned char*>(c.At);
        const std::size_t length = utf8SequenceLength(p, reinterpret_cast<const unsigned char*>(c.End));
        // A valid sequence simply stays in the run. An invalid one costs a single byte per round,
        // so E2 82 before the closing quote becomes two U+FFFD.
        if (length != 0) {
          c.At += length;
        } else {
          out.append(run, c.At);
          out.append(replacementCharacter);
          ++c.At;
          run = c.At;
        }
        break;
      }
    }
  }
}

// The cursor stands on '-' or a digit. Moves past the literal, checking
// its syntax only; `integral` tells whether it has neither fraction nor
// exponent.
bool scanNumberSyntax(Cursor& c, bool& integral) {
  if (*c.At == '-') ++c.At;
  if (c.atEnd()) return c.failEnd();
  integral = true;
  // A leading zero ends the integer part. For "01" the scan succeeds after the "0", and the next
  // read refuses the "1".
  if (*c.At == '0') {
    ++c.At;
  } else if (*c.At >= '1' && *c.At <= '9') {
    while (c.At != c.End && isDigit(*c.At)) ++c.At;
  } else {
    return c.failChar("in numeric literal");
  }
  if (c.At != c.End && *c.At == '.') {
    integral = false;
    ++c.At;
    if (c.atEnd()) return c.failEnd();
    if (!isDigit(*c.At)) return c.failChar("after decimal point in numeric literal");
    while (c.At != c.End && isDigit(*c.At)) ++c.At;
  }
  if (c.At != c.End && (*c.At == 'e' || *c.At == 'E')) {
    integral = false;
    ++c.At;
    if (c.At != c.End && (*c.At == '+' || *c.At == '-')) ++c.At;
    if (c.atEnd()) return c.failEnd();
    if (!isDigit(*c.At)) return c.failChar("in exponent of numeric literal");
    while (c.At != c.End && isDigit(*c.At)) ++c.At;
  }
  return true;
}

// The cursor stands on '-' or a digit.
bool scanNumber(Cursor& c, double& value) {
  const char* start = c.At;
  const bool negative = *c.At == '-';
  bool integral = true;
  if (!scanNumberSyntax(c, integral)) return false;
  // Short integers, the common case, are exact without the general routine.
  const std::ptrdiff_t digits = c.At - start - (negative ? 1 : 0);
  // Fifteen digits stay below 2^53, so the conversion to double is exact.
  if (integral && digits <= 15) {
    std::int64_t whole = 0;
    for (const char* d = start + (negative ? 1 : 0); d != c.At; ++d) whole = whole * 10 + (*d - '0');
    // Negated after the conversion, because an integer has no negative zero and "-0" must give
    // -0.0.
    value = negative ? -static_cast<double>(whole) : static_cast<double>(whole);
    return true;
  }
  const auto [ptr, ec] = std::from_chars(start, c.At, value);
  if (ec == std::errc::result_out_of_range) {
    const std::string_view literal(start, static_cast<std::size_t>(c.At - start));
    if (overflows(literal)) {
      // The fault's number is a view into the text, so the message must be built while the text is
      // still alive.
      c.Fault = {Problem::numberOutOfRange, static_cast<std::size_t>(start - c.Begin), {}, literal};
      return false;
    }
    // from_chars leaves `value` untouched when out of range, so the zero is set here with the
    // literal's sign.
    value = negative ? -0.0 : 0.0;
    return true;
  }
  if (ec != std::errc() || ptr != c.At) {
    c.At = start;
    return c.failChar("in numeric literal");
  }
  return true;
}

// The cursor stands on the literal's first letter.
bool scanLiteral(Cursor& c, std::string_view literal, std::string_view context) {
  // The first letter is skipped unchecked, as the caller has matched it. What follows the literal
  // is not examined either: "nullx" passes, and the next read refuses the "x".
  ++c.At;
  for (std::size_t i = 1; i < literal.size(); ++i, ++c.At) {
    if (c.atEnd()) return c.failEnd();
    if (*c.At != literal[i]) return c.failChar(context);
  }
  return true;
}

}  // namespace ze::json

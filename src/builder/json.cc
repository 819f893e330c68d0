/*
 * Turns JSON text into Value trees and back, and lets a caller walk the text piece by piece
 * without building a tree. parse() and Reader drive the same scanning functions over a Cursor;
 * these return false after recording a Fault, which toError makes into a message at the edge.
 * parse(), the writer and Value's destructor keep their own lists of open or pending containers
 * instead of recursing, so deep nesting costs heap and not call stack. The writer fills one string
 * or hands chunks to a sink.
 */
#include "builder/json.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace ze::json {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// ---------------------------------------------------------------------------
// Faults. The scanning code below only records where and what went wrong;
// the message is put together once, at the edge.

enum class Problem { endOfInput, invalidCharacter, tooDeep, numberOutOfRange };

// Cheap to fill in, as nothing is copied. `number` points into the scanned text, so a fault must
// be turned into an Error while that text is still alive.
struct Fault {
  Problem problem;
  std::size_t offset;
  std::string_view context;  // "looking for beginning of value", ...
  std::string_view number;   // the literal, for numberOutOfRange
};

std::string quoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  // Bytes outside printable ASCII are shown in hex, a newline for instance as '\x0a', so that they
  // cannot garble the message.
  return fmt::format("'\\x{:02x}'", c);
}

Error toError(const Fault& fault, std::string_view text) {
  switch (fault.problem) {
    case Problem::endOfInput:
      return Error("unexpected end of JSON input");
    case Problem::invalidCharacter:
      // Reads the byte at the fault's offset, so `text` must be the whole text the cursor ran over
      // and the offset must lie before its end. Scanners use failEnd when no byte is left.
      return Error(fmt::format("invalid character {} {} at offset {}",
                               quoteByte(static_cast<unsigned char>(text[fault.offset])), fault.context, fault.offset));
    case Problem::tooDeep:
      return Error(fmt::format("exceeded max nesting depth of {} at offset {}", maxDepth, fault.offset));
    case Problem::numberOutOfRange:
      return Error(fmt::format("number {} is out of the range of a double at offset {}", fault.number, fault.offset));
  }
  return Error("invalid JSON");
}

// ---------------------------------------------------------------------------
// Scanning primitives shared by parse() and Reader. Each works on a cursor
// over the whole text, so that offsets in faults are absolute.

struct Cursor {
  // `begin` stays at the start of the text while `p` moves within [begin, end]. peek() reads
  // without a check, so atEnd() has to be ruled out first.
  const char* begin;
  const char* p;
  const char* end;
  Fault fault{};

  bool atEnd() const { return p == end; }
  std::size_t offset() const { return static_cast<std::size_t>(p - begin); }
  unsigned char peek() const { return static_cast<unsigned char>(*p); }

  // The fail functions return false, so that a scanner can record the fault and give up in a
  // single return statement.
  bool failEnd() {
    fault = {Problem::endOfInput, offset(), {}, {}};
    return false;
  }
  bool failChar(std::string_view context) {
    fault = {Problem::invalidCharacter, offset(), context, {}};
    return false;
  }
  // An invalid character at the cursor, or the end of input if there is none.
  bool failHere(std::string_view context) { return atEnd() ? failEnd() : failChar(context); }
};

inline void skipSpace(Cursor& c) {
  while (c.p != c.end && (*c.p == ' ' || *c.p == '\n' || *c.p == '\r' || *c.p == '\t')) ++c.p;
}

// Classes of bytes inside a string literal.
enum : std::uint8_t { plainByte, quoteByteClass, backslashByte, controlByte, highByte };

// Entries not set below stay 0, which is plainByte; that covers printable ASCII and 0x7f.
constexpr std::array<std::uint8_t, 256> stringByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 0x20; ++b) classes[b] = controlByte;
  for (int b = 0x80; b < 0x100; ++b) classes[b] = highByte;
  classes['"'] = quoteByteClass;
  classes['\\'] = backslashByte;
  return classes;
}();

// Length of the valid UTF-8 sequence at `p`, or 0 when the bytes there do
// not start one (overlong forms, surrogates and code points above U+10FFFF
// included). Invalid input is then replaced one byte at a time.
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char b = p[0];
  const std::size_t available = static_cast<std::size_t>(end - p);
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (b < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes and cannot start a sequence; 0xC0 and 0xC1 could start
  // nothing but overlong forms of ASCII.
  if (b < 0xC2) return 0;
  if (b < 0xE0) return available >= 2 && continuation(p[1]) ? 2 : 0;
  if (b < 0xF0) {
    if (available < 3) return 0;
    // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above 0x9F
    // would encode a surrogate.
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && continuation(p[2]) ? 3 : 0;
  }
  if (b < 0xF5) {
    if (available < 4) return 0;
    // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F would
    // lie beyond U+10FFFF.
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
  }
  return 0;
}

// Encodes without checking: the caller has already replaced surrogates. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Reads the four hex digits after "\u" (the cursor stands on the first).
bool scanHex4(Cursor& c, std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    if (c.atEnd()) return c.failEnd();
    const int digit = hexValue(*c.p);
    // The cursor stays on the offending character, so the fault names it and its offset.
    if (digit < 0) return c.failChar("in \\u hexadecimal character escape");
    value = value * 16 + static_cast<std::uint32_t>(digit);
    ++c.p;
  }
  return true;
}

// A low surrogate escape right at the cursor, consumed only if it is one.
bool takeLowSurrogate(Cursor& c, std::uint32_t& low) {
  // Works by index and moves the cursor on success alone. A false result records no fault: the
  // bytes are left for scanString to read as ordinary text or as the next escape, where a
  // malformed one gets reported.
  if (c.end - c.p < 6 || c.p[0] != '\\' || c.p[1] != 'u') return false;
  std::uint32_t value = 0;
  for (int i = 2; i < 6; ++i) {
    const int digit = hexValue(c.p[i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  if (value < 0xDC00 || value > 0xDFFF) return false;
  low = value;
  c.p += 6;
  return true;
}

// The cursor stands just after a backslash.
bool scanEscape(Cursor& c, std::string& out) {
  if (c.atEnd()) return c.failEnd();
  const char ch = *c.p;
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
      // This case returns by itself, because scanHex4 has already moved past the digits; the
      // shared step after the switch would swallow one more character.
      ++c.p;
      std::uint32_t cp = 0;
      if (!scanHex4(c, cp)) return false;
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        std::uint32_t low = 0;
        // A low surrogate that comes first fails the range test and is replaced as well.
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
  ++c.p;
  return true;
}

// The cursor stands on the opening quote; appends the decoded text to `out`.
bool scanString(Cursor& c, std::string& out) {
  ++c.p;
  // `run` marks the start of bytes not yet copied. Plain stretches are appended in one go when
  // something interrupts them, not byte by byte.
  const char* run = c.p;
  for (;;) {
    while (c.p != c.end && stringByteClasses[static_cast<unsigned char>(*c.p)] == plainByte) ++c.p;
    if (c.atEnd()) return c.failEnd();
    switch (stringByteClasses[c.peek()]) {
      case quoteByteClass:
        out.append(run, c.p);
        ++c.p;
        return true;
      case backslashByte:
        out.append(run, c.p);
        ++c.p;
        if (!scanEscape(c, out)) return false;
        run = c.p;
        break;
      case controlByte:
        // Raw control characters, a line break among them, are not allowed inside a string and
        // have to be written as escapes.
        return c.failChar("in string literal");
      default: {
        const auto* p = reinterpret_cast<const unsigned char*>(c.p);
        const std::size_t length = utf8SequenceLength(p, reinterpret_cast<const unsigned char*>(c.end));
        if (length != 0) {
          // A valid sequence just stays in the run and is copied along with its neighbours.
          c.p += length;
        } else {
          // The good bytes before the bad one are saved first. Each bad byte gets a replacement of
          // its own, so C0 AF turns into two U+FFFD.
          out.append(run, c.p);
          out.append(replacementCharacter);
          ++c.p;
          run = c.p;
        }
        break;
      }
    }
  }
}

inline bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// When from_chars reports a number out of range, tells whether it is too
// large (rather than too small, which reads as zero): the decimal exponent
// of its first significant digit decides.
bool overflows(std::string_view literal) {
  // Works on the text, since the number itself cannot be represented. "1e400" has one integer
  // digit, so 1 + 400 is above 0 and it is too large; "0.001e-400" gives -2 - 400 and is too
  // small.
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
      // Zeros between the point and the first significant digit push the number down; zeros before
      // the point mean nothing.
      if (afterPoint) ++zerosAfterPoint;
      continue;
    }
    if (!seenNonzero) {
      seenNonzero = true;
      leadingExponent = afterPoint ? -zerosAfterPoint : 0;
    }
    if (!afterPoint) ++integerDigits;
  }
  // Zero stays zero whatever its exponent, as in "0e999".
  if (!seenNonzero) return false;
  if (integerDigits > 0) leadingExponent = integerDigits;
  long long exponent = 0;
  if (i < literal.size()) {
    ++i;
    bool negative = false;
    if (literal[i] == '+' || literal[i] == '-') negative = literal[i++] == '-';
    for (; i < literal.size(); ++i) {
      // The cap keeps an exponent with very many digits from overflowing the variable.
      exponent = std::min<long long>(exponent * 10 + (literal[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  // The simple test against 0 is enough because from_chars has already found the number out of
  // range: its magnitude is then far from 1 on one side or the other.
  return leadingExponent + exponent > 0;
}

// The cursor stands on '-' or a digit. Moves past the literal, checking
// its syntax only; `integral` tells whether it has neither fraction nor
// exponent.
bool scanNumberSyntax(Cursor& c, bool& integral) {
  if (*c.p == '-') ++c.p;
  if (c.atEnd()) return c.failEnd();
  integral = true;
  if (*c.p == '0') {
    // A leading zero stands alone. In "012" the scan ends after the 0, and the caller then refuses
    // the 1 as a character that cannot follow a value.
    ++c.p;
  } else if (*c.p >= '1' && *c.p <= '9') {
    while (c.p != c.end && isDigit(*c.p)) ++c.p;
  } else {
    return c.failChar("in numeric literal");
  }
  if (c.p != c.end && *c.p == '.') {
    integral = false;
    ++c.p;
    // A point needs at least one digit after it: "1." ends the input too early, and "1.e5" is
    // refused at the 'e'.
    if (c.atEnd()) return c.failEnd();
    if (!isDigit(*c.p)) return c.failChar("after decimal point in numeric literal");
    while (c.p != c.end && isDigit(*c.p)) ++c.p;
  }
  if (c.p != c.end && (*c.p == 'e' || *c.p == 'E')) {
    integral = false;
    ++c.p;
    if (c.p != c.end && (*c.p == '+' || *c.p == '-')) ++c.p;
    if (c.atEnd()) return c.failEnd();
    if (!isDigit(*c.p)) return c.failChar("in exponent of numeric literal");
    while (c.p != c.end && isDigit(*c.p)) ++c.p;
  }
  return true;
}

// The cursor stands on '-' or a digit.
bool scanNumber(Cursor& c, double& value) {
  const char* start = c.p;
  const bool negative = *c.p == '-';
  bool integral = true;
  if (!scanNumberSyntax(c, integral)) return false;
  // Short integers, the common case, are exact without the general routine.
  const std::ptrdiff_t digits = c.p - start - (negative ? 1 : 0);
  // Fifteen digits stay below 10^15 and so below 2^53, up to which a double holds each whole
  // number exactly.
  if (integral && digits <= 15) {
    std::int64_t whole = 0;
    for (const char* d = start + (negative ? 1 : 0); d != c.p; ++d) whole = whole * 10 + (*d - '0');
    // The sign is applied after the conversion, so that "-0" gives negative zero; an integer would
    // lose the sign.
    value = negative ? -static_cast<double>(whole) : static_cast<double>(whole);
    return true;
  }
  const auto [ptr, ec] = std::from_chars(start, c.p, value);
  if (ec == std::errc::result_out_of_range) {
    const std::string_view literal(start, static_cast<std::size_t>(c.p - start));
    if (overflows(literal)) {
      // The cursor has already passed the literal, so the offset is taken from its start.
      c.fault = {Problem::numberOutOfRange, static_cast<std::size_t>(start - c.begin), {}, literal};
      return false;
    }
    // from_chars leaves `value` untouched when out of range, so zero is set here, with the
    // literal's sign: "-1e-400" reads as -0.0.
    value = negative ? -0.0 : 0.0;
    return true;
  }
  if (ec != std::errc() || ptr != c.p) {
    // Back to the first character, so that the fault points at the number and not at whatever
    // follows it.
    c.p = start;
    return c.failChar("in numeric literal");
  }
  return true;
}

// The cursor stands on the literal's first letter.
bool scanLiteral(Cursor& c, std::string_view literal, std::string_view context) {
  // The caller has already matched the first letter. "nul" then fails as an end of input, "nulx"
  // as an invalid 'x' at offset 3.
  ++c.p;
  for (std::size_t i = 1; i < literal.size(); ++i, ++c.p) {
    if (c.atEnd()) return c.failEnd();
    if (*c.p != literal[i]) return c.failChar(context);
  }
  return true;
}

constexpr std::string_view beginningOfValue = "looking for beginning of value";
constexpr std::string_view beginningOfKey = "looking for beginning of object key string";
constexpr std::string_view afterKey = "after object key";
constexpr std::string_view afterMember = "after object key:value pair";
constexpr std::string_view afterElement = "after array element";
constexpr std::string_view afterTopLevel = "after top-level value";

// Reads a scalar whose first character is at the cursor into `slot`.
// Returns false with the fault set for anything else.
bool scanScalar(Cursor& c, Value& slot) {
  // Reads without a check, so the caller must have skipped spaces and ruled out the end of input.
  switch (*c.p) {
    case '"':
      // The string is created in place first, so that its text is decoded straight into the tree
      // without a copy.
      slot.data.emplace<std::string>();
      return scanString(c, std::get<std::string>(slot.data));
    case 't':
      // The slot is filled before the spelling is checked. That does no harm, because on failure
      // parse() returns an error and drops the whole tree.
      slot.data = true;
      return scanLiteral(c, "true", "in literal true");
    case 'f':
      slot.data = false;
      return scanLiteral(c, "false", "in literal false");
    case 'n':
      slot.data = nullptr;
      return scanLiteral(c, "null", "in literal null");
    default:
      if (*c.p == '-' || isDigit(*c.p)) {
        double number = 0;
        if (!scanNumber(c, number)) return false;
        slot.data = number;
        return true;
      }
      return c.failChar(beginningOfValue);
  }
}

// Moves the grandchildren out of `value`'s container into `pending` and
// empties it, so that no destructor below has anything deep to destroy.
void takeChildren(Value& value, std::vector<Value>& pending) {
  // Scalars and empty containers are left behind: they have nothing below them, so clear() can
  // destroy them without going deeper.
  auto hasChildren = [](const Value& v) {
    if (const auto* a = std::get_if<Array>(&v.data)) return !a->empty();
    if (const auto* o = std::get_if<Object>(&v.data)) return !o->empty();
    return false;
  };
  if (auto* array = std::get_if<Array>(&value.data)) {
    for (Value& child : *array) {
      if (hasChildren(child)) pending.push_back(std::move(child));
    }
    array->clear();
  } else if (auto* object = std::get_if<Object>(&value.data)) {
    for (auto& member : *object) {
      if (hasChildren(member.second)) pending.push_back(std::move(member.second));
    }
    object->clear();
  }
}

bool hasNestedContainer(const Value& value) {
  // Lets the destructor of a scalar or of a flat container return early, before a pending list is
  // set up.
  if (const auto* array = std::get_if<Array>(&value.data)) {
    for (const Value& child : *array) {
      if (child.isArray() || child.isObject()) return true;
    }
  } else if (const auto* object = std::get_if<Object>(&value.data)) {
    for (const auto& member : *object) {
      if (member.second.isArray() || member.second.isObject()) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Writing.

enum : std::uint8_t { safeOut, escapeOut, highOut };

// Besides what JSON itself demands, '<', '>' and '&' are escaped, so that the text can stand
// inside HTML without being read as markup.
constexpr std::array<std::uint8_t, 256> writeByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 0x20; ++b) classes[b] = escapeOut;
  for (int b = 0x80; b < 0x100; ++b) classes[b] = highOut;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) classes[b] = escapeOut;
  return classes;
}();

constexpr char hexDigits[] = "0123456789abcdef";

void appendEscaped(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', hexDigits[b >> 4], hexDigits[b & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

// Long texts are escaped slice by slice, with `spill` called after each, so
// that a streaming writer's buffer stays near its chunk size.
constexpr std::size_t stringSlice = 16 * 1024;

template <typename Spill>
void appendString(std::string& out, std::string_view text, Spill&& spill) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    // A multi-byte sequence may run past `stop`; it is judged against `end`.
    const auto* stop = static_cast<std::size_t>(end - p) > stringSlice ? p + stringSlice : end;
    const auto* run = p;
    // The test has to be '<' and not '!=': a sequence of several bytes at the edge of a slice can
    // carry `p` past `stop`. The next slice then starts behind it.
    while (p < stop) {
      const std::uint8_t byteClass = writeByteClasses[*p];
      if (byteClass == safeOut) {
        ++p;
        continue;
      }
      if (byteClass == escapeOut) {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        appendEscaped(out, *p);
        run = ++p;
        continue;
      }
      const std::size_t length = utf8SequenceLength(p, end);
      if (length == 0) {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        // An invalid byte is written as an escape, so the output stays valid UTF-8 whatever the
        // string holds.
        out.append("\\ufffd");
        run = ++p;
      } else if (length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        // U+2028 and U+2029 end lines in JavaScript source.
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        run = p += 3;
      } else {
        p += length;
      }
    }
    // The rest of the run must go out before `spill`, because the next slice starts a new run at
    // `p`. `run` points into `text`, so emptying `out` does not disturb it.
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    spill();
  }
  out.push_back('"');
}

template <typename Spill>
void appendScalar(std::string& out, const Value& value, Spill&& spill) {
  // The case numbers are positions in Value's variant, as the std::get calls show, and have to
  // follow any change of its order. Containers end in the default case and are written by
  // IndentedWriter.
  switch (value.data.index()) {
    case 0:
      out.append("null");
      break;
    case 1:
      out.append(std::get<bool>(value.data) ? "true" : "false");
      break;
    case 2:
      appendNumber(out, std::get<double>(value.data));
      break;
    case 3:
      appendString(out, std::get<std::string>(value.data), spill);
      break;
    default:
      break;
  }
}

void appendIndent(std::string& out, std::size_t depth) {
  // The line break comes first, so a container's closing bracket can use the same function as its
  // children.
  out.push_back('\n');
  out.append(2 * depth, ' ');
}

}  // namespace

// ---------------------------------------------------------------------------

Value::~Value() {
  // Without this destructor each nested level would add a call to the stack, and deep input could
  // exhaust it. Values that still have children are moved to a list on the heap and emptied one by
  // one.
  if (!hasNestedContainer(*this)) return;
  std::vector<Value> pending;
  takeChildren(*this, pending);
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    // Once this is done `next` holds an empty container, so its own destructor returns at the
    // first check.
    takeChildren(next, pending);
  }
}

const Value* Value::find(std::string_view key) const {
  const auto* object = std::get_if<Object>(&data);
  // A value that is no object gives the same answer as a missing key. A pointer that is returned
  // points into this value and lasts no longer than the member does.
  if (object == nullptr) return nullptr;
  // std::map<std::string, Value> has no heterogeneous lookup; a miss is rare
  // enough here that building the key is fine.
  const auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &it->second;
}

// A loop with three states takes the place of recursion. `slot` is where the next value goes, and
// `stack` holds the open containers that are not empty. For [1,[2]] the outer array is opened, 1
// fills its first slot, the comma adds a second slot, and the inner array is opened in that one.
Result<Value> parse(std::string_view text) {
  Cursor c{text.data(), text.data(), text.data() + text.size()};
  Value root;

  // The open containers; only the innermost one ever grows, so pointers to
  // the outer ones, and to the slot being filled, stay valid.
  struct Frame {
    Array* array;
    Object* object;
  };
  std::vector<Frame> stack;
  Value* slot = &root;
  std::string key;

  enum class Next { value, key, afterValue };
  Next next = Next::value;
  for (;;) {
    switch (next) {
      case Next::value: {
        skipSpace(c);
        if (c.atEnd()) {
          c.failEnd();
          return tl::unexpected(toError(c.fault, text));
        }
        const char ch = *c.p;
        if (ch == '{' || ch == '[') {
          // Tested before the container is looked into, so at the limit even an empty one is
          // refused.
          if (stack.size() >= maxDepth) {
            c.fault = {Problem::tooDeep, c.offset(), {}, {}};
            return tl::unexpected(toError(c.fault, text));
          }
          ++c.p;
          // Needed to recognise "[ ]" as empty, and the key state relies on it too.
          skipSpace(c);
          if (ch == '{') {
            Object& object = slot->data.emplace<Object>();
            // An empty container is finished on the spot and does not go onto the stack.
            if (!c.atEnd() && *c.p == '}') {
              ++c.p;
              next = Next::afterValue;
            } else {
              stack.push_back({nullptr, &object});
              next = Next::key;
            }
          } else {
            Array& array = slot->data.emplace<Array>();
            if (!c.atEnd() && *c.p == ']') {
              ++c.p;
              next = Next::afterValue;
            } else {
              stack.push_back({&array, nullptr});
              // The element exists before it is read, and the state stays at `value` to fill it.
              slot = &array.emplace_back();
            }
          }
          break;
        }
        if (!scanScalar(c, *slot)) return tl::unexpected(toError(c.fault, text));
        next = Next::afterValue;
        break;
      }
      case Next::key: {
        // Whitespace before the key has been skipped.
        if (c.atEnd() || *c.p != '"') {
          c.failHere(beginningOfKey);
          return tl::unexpected(toError(c.fault, text));
        }
        // The previous key was handed to try_emplace as movable, so its content cannot be relied
        // on; scanString appends and needs an empty string.
        key.clear();
        if (!scanString(c, key)) return tl::unexpected(toError(c.fault, text));
        skipSpace(c);
        if (c.atEnd() || *c.p != ':') {
          c.failHere(afterKey);
          return tl::unexpected(toError(c.fault, text));
        }
        ++c.p;
        // This state is entered for objects alone, so the innermost frame has an object pointer.
        Object& object = *stack.back().object;
        // Keys often arrive sorted; the hint makes that case cheap.
        const std::size_t sizeBefore = object.size();
        const auto it = object.try_emplace(object.end(), std::move(key));
        if (object.size() == sizeBefore) it->second = Value();  // the later of two equal keys wins
        // The pointer stays good while the value is read, as a std::map does not move its nodes.
        slot = &it->second;
        next = Next::value;
        break;
      }
      case Next::afterValue: {
        skipSpace(c);
        if (stack.empty()) {
          if (!c.atEnd()) {
            c.failChar(afterTopLevel);
            return tl::unexpected(toError(c.fault, text));
          }
          // With no container open, a finished value is the root, and just spaces may follow it.
          return root;
        }
        Frame& frame = stack.back();
        if (c.atEnd()) {
          c.failEnd();
          return tl::unexpected(toError(c.fault, text));
        }
        const char ch = *c.p;
        if (frame.array != nullptr) {
          if (ch == ',') {
            ++c.p;
            // Growing the array may move its elements, but by now each of them is complete and no
            // frame or slot points into them any more. A comma must be followed by a value, so
            // "[1,]" fails at the ']'.
            slot = &frame.array->emplace_back();
            next = Next::value;
          } else if (ch == ']') {
            ++c.p;
            // The state stays at `afterValue`: the closed container is itself a finished value of
            // the one around it, so "]]" takes two turns of the loop.
            stack.pop_back();
          } else {
            c.failChar(afterElement);
            return tl::unexpected(toError(c.fault, text));
          }
        } else {
          if (ch == ',') {
            ++c.p;
            // The key state expects this, and then asks for a quote, so "{"a":1,}" is refused at
            // the brace.
            skipSpace(c);
            next = Next::key;
          } else if (ch == '}') {
            ++c.p;
            stack.pop_back();
          } else {
            c.failChar(afterMember);
            return tl::unexpected(toError(c.fault, text));
          }
        }
        break;
      }
    }
  }
}

void appendNumber(std::string& out, double number) {
  if (number == 0) {
    // Comparing with 0 is true for both zeros; the sign is written so that reading the text back
    // gives the same value.
    out.append(std::signbit(number) ? "-0" : "0");
    return;
  }
  const double magnitude = std::fabs(number);
  char buffer[64];
  // Whole numbers below 1e15 are exact as integers, and their digits are
  // already the shortest form.
  if (magnitude < 1e15 && std::trunc(number) == number) {
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(number));
    out.append(buffer, result.ptr);
    return;
  }
  // The shortest digits that read back the same, as d.ddde±xx.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // 1.5e-07 is split into mantissa "1.5", sign '-' and digits "07", which lose their leading zero
  // below.
  const std::size_t e = scientific.find('e');
  const std::string_view mantissa = scientific.substr(0, e);
  const char exponentSign = scientific[e + 1];
  std::string_view exponentDigits = scientific.substr(e + 2);
  while (exponentDigits.size() > 1 && exponentDigits.front() == '0') exponentDigits.remove_prefix(1);

  // Very small and very large numbers keep the exponent form, with its sign written out, as in
  // 1e-7 and 1e+21.
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.append(mantissa);
    out.push_back('e');
    out.push_back(exponentSign);
    out.append(exponentDigits);
    return;
  }

  // Plain decimals from the same digits.
  int exponent = 0;
  std::from_chars(exponentDigits.data(), exponentDigits.data() + exponentDigits.size(), exponent);
  if (exponentSign == '-') exponent = -exponent;
  std::string_view signedDigits = mantissa;
  if (signedDigits.front() == '-') {
    out.push_back('-');
    signedDigits.remove_prefix(1);
  }
  // A double needs at most 17 significant digits to be read back exactly, so the array has room to
  // spare.
  char digits[32];
  std::size_t count = 0;
  for (char ch : signedDigits) {
    if (ch != '.') digits[count++] = ch;
  }
  if (exponent < 0) {
    out.append("0.");
    // 0.00123 arrives as digits 123 with exponent -3: two zeros follow the point, then the digits.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, count);
  } else if (static_cast<std::size_t>(exponent) + 1 >= count) {
    // All digits lie before the point. 1.5e+20 has digits 15, and 20 + 1 - 2 = 19 zeros fill it
    // up.
    out.append(digits, count);
    out.append(static_cast<std::size_t>(exponent) + 1 - count, '0');
  } else {
    // The point falls among the digits: 12.5 has digits 125 and exponent 1, so two digits go
    // before it and one after.
    out.append(digits, static_cast<std::size_t>(exponent) + 1);
    out.push_back('.');
    out.append(digits + exponent + 1, count - static_cast<std::size_t>(exponent) - 1);
  }
}

namespace {

// The written text goes to `out`; with a sink, `out` is handed over and
// emptied whenever it has grown to `chunkSize`, so only about that much of
// the text is held at a time.
class IndentedWriter {
 public:
  IndentedWriter(std::string& out, const TextSink* sink, std::size_t chunkSize)
      : out_(out), sink_(sink), chunkSize_(chunkSize) {}

  // False when the sink stopped the writing.
  bool write(const Value& value);

 private:
  // The open containers, each with the position of its next child.
  struct Frame {
    // This flag tells which pair of iterators is in use; the other pair is left empty and must not
    // be compared or followed.
    bool isObject;
    bool first;
    Array::const_iterator element;
    Array::const_iterator elementsEnd;
    Object::const_iterator member;
    Object::const_iterator membersEnd;
  };

  void spill() {
    // Without a sink the text just keeps growing in `out_`. After a stop the sink is not called
    // again.
    if (sink_ == nullptr || stopped_ || out_.size() < chunkSize_) return;
    hand();
  }
  void hand() {
    if (!(*sink_)(std::string_view(out_))) stopped_ = true;
    // Emptied even when the sink has refused, so the text is not handed over twice.
    out_.clear();
  }
  // Writes `v`, or opens it when it is a container with children.
  void begin(const Value& v);

  std::string& out_;
  const TextSink* sink_;
  std::size_t chunkSize_;
  bool stopped_ = false;
  std::vector<Frame> stack_;
};

void IndentedWriter::begin(const Value& v) {
  // A container with children only gets its bracket and a frame here; write() brings out the
  // children one per turn, so depth does not use the call stack.
  if (const auto* array = std::get_if<Array>(&v.data)) {
    if (array->empty()) {
      out_.append("[]");
    } else {
      out_.push_back('[');
      stack_.push_back({false, true, array->begin(), array->end(), {}, {}});
    }
  } else if (const auto* object = std::get_if<Object>(&v.data)) {
    if (object->empty()) {
      out_.append("{}");
    } else {
      out_.push_back('{');
      stack_.push_back({true, true, {}, {}, object->begin(), object->end()});
    }
  } else {
    appendScalar(out_, v, [this] { spill(); });
  }
}

bool IndentedWriter::write(const Value& value) {
  const auto spillNow = [this] { spill(); };
  begin(value);
  while (!stack_.empty() && !stopped_) {
    Frame& frame = stack_.back();
    // The position already stands on the next child, so reaching the end means that the closing
    // bracket is due.
    const bool done = frame.isObject ? frame.member == frame.membersEnd : frame.element == frame.elementsEnd;
    if (done) {
      const char closing = frame.isObject ? '}' : ']';
      // Popped before the indent is written, so that the bracket lines up with the line that
      // opened the container: one level less than its children.
      stack_.pop_back();
      appendIndent(out_, stack_.size());
      out_.push_back(closing);
      spill();
      continue;
    }
    if (!frame.first) out_.push_back(',');
    frame.first = false;
    appendIndent(out_, stack_.size());
    const Value* child = nullptr;
    if (frame.isObject) {
      appendString(out_, frame.member->first, spillNow);
      out_.append(": ");
      child = &frame.member->second;
      // Moved on before begin() is called, because a push there can relocate the frames and leave
      // the reference dangling.
      ++frame.member;
    } else {
      child = &*frame.element;
      ++frame.element;
    }
    begin(*child);  // may grow the stack; `frame` is not used after this
    spill();
  }
  // Hands over the last piece, which may be shorter than a chunk. Nothing is handed over after a
  // stop, and the sink is not given an empty piece.
  if (sink_ != nullptr && !stopped_ && !out_.empty()) hand();
  return !stopped_;
}

}  // namespace

std::string writeIndented(const Value& value) {
  std::string out;
  // With no sink the chunk size is not looked at, and the writing cannot be stopped.
  IndentedWriter(out, nullptr, 0).write(value);
  return out;
}

bool writeIndented(const Value& value, const TextSink& sink, std::size_t chunkSize) {
  std::string buffer;
  // Room for a full chunk and one more slice of string, as the size is checked after each slice.
  // Escapes can make a slice longer, and then the buffer grows.
  buffer.reserve(chunkSize + stringSlice);
  return IndentedWriter(buffer, &sink, chunkSize).write(value);
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// Runs one scanning primitive over the reader's text from `pos`, moving
// `pos` on when it succeeds.
template <typename Scan>
Status scanAt(std::string_view text, std::size_t& pos, Scan&& scan) {
  // The cursor starts at `pos` but keeps the beginning of the text, so offsets in errors count
  // from there. On failure `pos` stays where it was.
  Cursor c{text.data(), text.data() + pos, text.data() + text.size()};
  if (!scan(c)) return tl::unexpected(toError(c.fault, text));
  pos = c.offset();
  return {};
}

}  // namespace

std::string_view kindName(Reader::Kind kind) {
  switch (kind) {
    case Reader::Kind::null:
      return "null";
    case Reader::Kind::boolean:
      return "boolean";
    case Reader::Kind::number:
      return "number";
    case Reader::Kind::string:
      return "string";
    case Reader::Kind::array:
      return "array";
    case Reader::Kind::object:
      return "object";
  }
  return "value";
}

Result<Reader::Kind> Reader::peek() {
  // Consumes the spaces and nothing else. The kind is told from the first character alone, so a
  // misspelt "nul" still counts as null here and fails when it is read.
  Kind kind = Kind::null;
  auto status = scanAt(text_, pos_, [&](Cursor& c) {
    skipSpace(c);
    if (c.atEnd()) return c.failEnd();
    switch (*c.p) {
      case 'n':
        kind = Kind::null;
        return true;
      case 't':
      case 'f':
        kind = Kind::boolean;
        return true;
      case '"':
        kind = Kind::string;
        return true;
      case '[':
        kind = Kind::array;
        return true;
      case '{':
        kind = Kind::object;
        return true;
      default:
        if (*c.p == '-' || isDigit(*c.p)) {
          kind = Kind::number;
          return true;
        }
        return c.failChar(beginningOfValue);
    }
  });
  if (!status) return tl::unexpected(status.error());
  return kind;
}

Status Reader::readNull() {
  return scanAt(text_, pos_, [](Cursor& c) {
    skipSpace(c);
    if (c.atEnd() || *c.p != 'n') return c.failHere(beginningOfValue);
    return scanLiteral(c, "null", "in literal null");
  });
}

Result<bool> Reader::readBool() {
  bool value = false;
  auto status = scanAt(text_, pos_, [&](Cursor& c) {
    skipSpace(c);
    if (c.atEnd()) return c.failEnd();
    if (*c.p == 't') {
      value = true;
      return scanLiteral(c, "true", "in literal true");
    }
    // `value` is false from the start, so checking the spelling is all that is left to do.
    if (*c.p == 'f') return scanLiteral(c, "false", "in literal false");
    return c.failChar(beginningOfValue);
  });
  if (!status) return tl::unexpected(status.error());
  return value;
}

Result<double> Reader::readNumber() {
  double value = 0;
  auto status = scanAt(text_, pos_, [&](Cursor& c) {
    skipSpace(c);
    if (c.atEnd()) return c.failEnd();
    // scanNumber expects '-' or a digit at the cursor, and this test makes sure of it.
    if (*c.p != '-' && !isDigit(*c.p)) return c.failChar(beginningOfValue);
    return scanNumber(c, value);
  });
  if (!status) return tl::unexpected(status.error());
  return value;
}

Result<std::string> Reader::readString() {
  std::string value;
  auto status = scanAt(text_, pos_, [&](Cursor& c) {
    skipSpace(c);
    if (c.atEnd() || *c.p != '"') return c.failHere(beginningOfValue);
    return scanString(c, value);
  });
  if (!status) return tl::unexpected(status.error());
  return value;
}

// Checks the form without working out the value, so "1e999", which readNumber refuses as out of
// range, is skipped without an error.
Status Reader::skipNumber() {
  return scanAt(text_, pos_, [](Cursor& c) {
    skipSpace(c);
    if (c.atEnd()) return c.failEnd();
    if (*c.p != '-' && !isDigit(*c.p)) return c.failChar(beginningOfValue);
    bool integral = true;
    return scanNumberSyntax(c, integral);
  });
}

// Shared by both kinds of container. The limit is tested before the bracket is consumed, and the
// container is recorded after the scan has succeeded, so a failed call leaves the reader as it
// was.
Status Reader::open(char bracket, bool isObject) {
  auto status = scanAt(text_, pos_, [&](Cursor& c) {
    skipSpace(c);
    if (c.atEnd() || *c.p != bracket) return c.failHere(beginningOfValue);
    if (open_.size() >= maxDepth) {
      c.fault = {Problem::tooDeep, c.offset(), {}, {}};
      return false;
    }
    ++c.p;
    return true;
  });
  if (status) open_.push_back({isObject, true});
  return status;
}

Status Reader::beginArray() { return open('[', false); }
Status Reader::beginObject() { return open('{', true); }

// True means that the reader stands before an element, which the caller must read or skip before
// asking again; false means that the array has just been closed.
Result<bool> Reader::nextElement() {
  if (open_.empty() || open_.back().isObject) return fail("json reader: no array is open");
  bool more = false;
  auto status = scanAt(text_, pos_, [&](Cursor& c) {
    skipSpace(c);
    if (c.atEnd()) return c.failEnd();
    Container& top = open_.back();
    if (*c.p == ']') {
      ++c.p;
      more = false;
      return true;
    }
    // The first element has no comma before it, so nothing is consumed here. In "[,1]" this gives
    // true, and reading the element then fails at the comma.
    if (top.empty) {
      top.empty = false;
      more = true;
      return true;
    }
    if (*c.p != ',') return c.failChar(afterElement);
    ++c.p;
    more = true;
    return true;
  });
  if (!status) return tl::unexpected(status.error());
  // Popped outside the scan, so the container stays open if the scan fails.
  if (!more) open_.pop_back();
  return more;
}

Result<std::optional<std::string>> Reader::nextKey() {
  if (open_.empty() || !open_.back().isObject) return fail("json reader: no object is open");
  std::optional<std::string> key;
  auto status = scanAt(text_, pos_, [&](Cursor& c) {
    skipSpace(c);
    if (c.atEnd()) return c.failEnd();
    Container& top = open_.back();
    // The closing brace leaves `key` unset, which is both the answer to the caller and the sign to
    // pop below.
    if (*c.p == '}') {
      ++c.p;
      return true;
    }
    if (top.empty) {
      top.empty = false;
    } else {
      if (*c.p != ',') return c.failChar(afterMember);
      ++c.p;
      // After a comma a key is required, so a closing brace at this point is an error.
      skipSpace(c);
    }
    if (c.atEnd() || *c.p != '"') return c.failHere(beginningOfKey);
    key.emplace();
    if (!scanString(c, *key)) return false;
    skipSpace(c);
    if (c.atEnd() || *c.p != ':') return c.failHere(afterKey);
    // The colon is consumed as well, so the reader stands before the member's value, which has to
    // be read or skipped next.
    ++c.p;
    return true;
  });
  if (!status) return tl::unexpected(status.error());
  if (!key) open_.pop_back();
  return key;
}

// Skips nested values without recursion: `base` is the depth at the start, and the value is
// complete once the depth is back there. For [1,[2]] the depth rises by one, then by two, and
// falls back as each nextElement reports an end.
Status Reader::skipValue(Check check) {
  const std::size_t base = open_.size();
  bool needValue = true;
  for (;;) {
    if (needValue) {
      auto kind = peek();
      if (!kind) return tl::unexpected(kind.error());
      Status status;
      switch (*kind) {
        case Kind::null:
          status = readNull();
          break;
        case Kind::boolean:
          status = readBool().map([](bool) {});
          break;
        case Kind::number:
          // Reading the number also checks its range; the result is dropped in either case.
          status = check == Check::syntaxOnly ? skipNumber() : readNumber().map([](double) {});
          break;
        case Kind::string:
          // The string is decoded in full, so that bad escapes and control characters are found in
          // skipped text too.
          status = readString().map([](const std::string&) {});
          break;
        case Kind::array:
          status = beginArray();
          break;
        case Kind::object:
          status = beginObject();
          break;
      }
      if (!status) return status;
    }
    // A scalar or a closed container ends here once no container opened by this call is left.
    if (open_.size() == base) return {};
    if (open_.back().isObject) {
      auto key = nextKey();
      if (!key) return tl::unexpected(key.error());
      // No key means that the object was closed. The next turn then reads nothing and goes on with
      // the container around it.
      needValue = key->has_value();
    } else {
      auto more = nextElement();
      if (!more) return tl::unexpected(more.error());
      needValue = *more;
    }
  }
}

Status Reader::finish() {
  return scanAt(text_, pos_, [](Cursor& c) {
    skipSpace(c);
    // Spaces may follow the value; the first other character is reported with its offset.
    return c.atEnd() ? true : c.failChar(afterTopLevel);
  });
}

}  // namespace ze::json

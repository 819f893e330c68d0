/*
 * Turns a Value tree into JSON text without recursing, so nesting depth costs heap and not call
 * stack. IndentedWriter keeps the open containers on its own stack; each round of write() either
 * closes the innermost one or writes its next child through begin(), which appends a scalar or
 * pushes a new frame. All text gathers in one string, and spill() passes it to the sink once it is
 * long enough; without a sink it simply stays there.
 */
#include "json/writer.h"

#include "json/scan.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace ze::json {
namespace {

// safeOut must stay the zero value: the class table starts zeroed, and each byte not set
// explicitly counts as safe.
enum : std::uint8_t { safeOut, escapeOut, highOut };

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
constexpr std::size_t stringSlice = std::size_t{16} << 10;

template <typename Spill>
void appendString(std::string& out, std::string_view text, Spill&& spill) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    // A multi-byte sequence may run past `stop`; it is judged against `end`.
    const auto* stop = static_cast<std::size_t>(end - p) > stringSlice ? p + stringSlice : end;
    const auto* run = p;
    // Compared with < because a sequence of several bytes may carry `p` beyond `stop`: one of
    // three bytes that starts on the last byte of a slice ends two past it.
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
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    // This may empty `out`; `p` and `run` point into `text`, so they stay valid.
    spill();
  }
  out.push_back('"');
}

template <typename Spill>
void appendScalar(std::string& out, const Value& value, Spill&& spill) {
  // The numbers follow the order of the alternatives in Value::Data and must change with it.
  // Arrays and objects never get here from begin(), which handles them itself.
  switch (value.Data.index()) {
    case 0:
      out.append("null");
      break;
    case 1:
      out.append(std::get<bool>(value.Data) ? "true" : "false");
      break;
    case 2:
      appendNumber(out, std::get<double>(value.Data));
      break;
    case 3:
      appendString(out, std::get<std::string>(value.Data), spill);
      break;
    default:
      break;
  }
}

void appendIndent(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(2 * depth, ' ');
}

}  // namespace

void appendNumber(std::string& out, double number) {
  // Negative zero compares equal to 0, so its sign has to be asked for separately.
  if (number == 0) {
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
  const std::size_t e = scientific.find('e');
  const std::string_view mantissa = scientific.substr(0, e);
  const char exponentSign = scientific[e + 1];
  // to_chars writes at least two exponent digits, so 1e-7 arrives as 1e-07; the loop strips the
  // padding but keeps one digit.
  std::string_view exponentDigits = scientific.substr(e + 2);
  while (exponentDigits.size() > 1 && exponentDigits.front() == '0') exponentDigits.remove_prefix(1);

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
  // The shortest form of a double has at most 17 significant digits, so they fit.
  char digits[32];
  std::size_t count = 0;
  for (char ch : signedDigits) {
    if (ch != '.') digits[count++] = ch;
  }
  // 0.00125 arrives as 1.25e-03: digits 125, exponent -3, so two zeros go between "0." and the
  // digits.
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, count);
  } else if (static_cast<std::size_t>(exponent) + 1 >= count) {
    // The digits end before the decimal point does: 1.5e+15 has digits 15 and exponent 15, so 14
    // zeros follow.
    out.append(digits, count);
    out.append(static_cast<std::size_t>(exponent) + 1 - count, '0');
  } else {
    // The point falls among the digits: 12.5 arrives as 1.25e+01, so two digits go before the
    // point and one after.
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
  IndentedWriter(std::string& out, const TextSink* sink, std::size_t chunkSize, bool compact = false)
      : out_(out), sink_(sink), chunkSize_(chunkSize), compact_(compact) {}

  // False when the sink stopped the writing.
  bool write(const Value& value);

 private:
  // The open containers, each with the position of its next child.
  struct Frame {
    // Selects the iterator pair in use; the other pair is only value-initialised and must not be
    // read. The iterators point into the tree, which must not change during the writing.
    bool IsObject;
    bool First;
    Array::const_iterator Element;
    Array::const_iterator ElementsEnd;
    Object::const_iterator Member;
    Object::const_iterator MembersEnd;
  };

  void spill() {
    if (sink_ == nullptr || stopped_ || out_.size() < chunkSize_) return;
    hand();
  }
  // Needs a sink. The piece is a view of `out_`, so it is good only during the call: the buffer is
  // emptied right after.
  void hand() {
    if (!(*sink_)(std::string_view(out_))) stopped_ = true;
    out_.clear();
  }
  // Writes `v`, or opens it when it is a container with children.
  void begin(const Value& v);

  std::string& out_;
  const TextSink* sink_;
  std::size_t chunkSize_;
  bool compact_;  // no line breaks, indentation or blank after ":"
  bool stopped_ = false;
  std::vector<Frame> stack_;
};

// Children are not written here, only queued by the pushed frame. Empty containers are closed at
// once, which keeps line breaks out of {} and [].
void IndentedWriter::begin(const Value& v) {
  if (const auto* array = std::get_if<Array>(&v.Data)) {
    if (array->empty()) {
      out_.append("[]");
    } else {
      out_.push_back('[');
      stack_.push_back({false, true, array->begin(), array->end(), {}, {}});
    }
  } else if (const auto* object = std::get_if<Object>(&v.Data)) {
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

// For {"a":[1]} the first begin() opens the object; the rounds then write the key and open the
// array, write 1, close the array and close the object. A scalar root leaves the stack empty, so
// the loop is skipped.
bool IndentedWriter::write(const Value& value) {
  const auto spillNow = [this] { spill(); };
  begin(value);
  while (!stack_.empty() && !stopped_) {
    Frame& frame = stack_.back();
    const bool done = frame.IsObject ? frame.Member == frame.MembersEnd : frame.Element == frame.ElementsEnd;
    if (done) {
      const char closing = frame.IsObject ? '}' : ']';
      // Popped before indenting, so that the depth is the parent's and the bracket lines up with
      // the line that opened it. `frame` dangles from here on, which is why `closing` is chosen
      // first.
      stack_.pop_back();
      if (!compact_) appendIndent(out_, stack_.size());
      out_.push_back(closing);
      spill();
      continue;
    }
    if (!frame.First) out_.push_back(',');
    frame.First = false;
    if (!compact_) appendIndent(out_, stack_.size());
    const Value* child = nullptr;
    if (frame.IsObject) {
      appendString(out_, frame.Member->first, spillNow);
      out_.append(compact_ ? ":" : ": ");
      child = &frame.Member->second;
      // Advanced before begin(), which may move the frames; `child` points into the tree and is
      // not affected.
      ++frame.Member;
    } else {
      child = &*frame.Element;
      ++frame.Element;
    }
    begin(*child);  // may grow the stack; `frame` is not used after this
    spill();
  }
  // Hands over the remainder, which may be shorter than a chunk; a refusal here also makes the
  // result false.
  if (sink_ != nullptr && !stopped_ && !out_.empty()) hand();
  return !stopped_;
}

}  // namespace

std::string writeIndented(const Value& value) {
  std::string out;
  IndentedWriter(out, nullptr, 0).write(value);
  return out;
}

std::string writeCompact(const Value& value) {
  std::string out;
  IndentedWriter(out, nullptr, 0, true).write(value);
  return out;
}

bool writeIndented(const Value& value, const TextSink& sink, std::size_t chunkSize) {
  std::string buffer;
  // Text is added to a buffer still below `chunkSize`, so one more slice is the usual overshoot;
  // escapes can make it longer, and the string then grows.
  buffer.reserve(chunkSize + stringSlice);
  return IndentedWriter(buffer, &sink, chunkSize).write(value);
}

}  // namespace ze::json

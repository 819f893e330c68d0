// Our own JSON reader and writer: no library gives exactly these reading rules and this output form.
//
// Reading follows RFC 8259 strictly, with these choices: numbers are
// doubles (-0 kept; one beyond a double's range, such as 1e400, is an
// error, one too small for it reads as zero), a byte of a text that is not
// valid UTF-8 reads as one U+FFFD, an escaped surrogate that is not part of
// a pair reads as U+FFFD, the later of two equal keys wins, and nesting
// deeper than maxDepth is refused so that hostile input cannot exhaust the
// stack. Parsing and writing use explicit stacks, never recursion, and
// destroying a tree does not recurse either (copying one does: move deep
// trees rather than copy them).
#pragma once

#include "os/error.h"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ze::json {

struct Value;
using Array = std::vector<Value>;
// Keys in byte order; that is also the order in which they are written.
using Object = std::map<std::string, Value>;

// Arrays and objects opened inside each other, the outermost one counting.
inline constexpr std::size_t maxDepth = 10000;

struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data;

  Value() : data(nullptr) {}
  Value(std::nullptr_t) : data(nullptr) {}
  Value(bool b) : data(b) {}
  Value(double d) : data(d) {}
  Value(int i) : data(static_cast<double>(i)) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(std::string_view s) : data(std::string(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Object o) : data(std::move(o)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(data); }
  bool isBool() const { return std::holds_alternative<bool>(data); }
  bool isNumber() const { return std::holds_alternative<double>(data); }
  bool isString() const { return std::holds_alternative<std::string>(data); }
  bool isArray() const { return std::holds_alternative<Array>(data); }
  bool isObject() const { return std::holds_alternative<Object>(data); }

  // The held value; asking for the wrong kind is a programming error
  // (std::bad_variant_access).
  bool asBool() const { return std::get<bool>(data); }
  double asNumber() const { return std::get<double>(data); }
  const std::string& asString() const { return std::get<std::string>(data); }
  const Array& asArray() const { return std::get<Array>(data); }
  Array& asArray() { return std::get<Array>(data); }
  const Object& asObject() const { return std::get<Object>(data); }
  Object& asObject() { return std::get<Object>(data); }

  // The member `key` of an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;
};

// Parses one whole document; anything but whitespace after it is an error.
// Messages name the byte offset: "invalid character 'x' looking for
// beginning of value at offset 12", "unexpected end of JSON input".
Result<Value> parse(std::string_view text);

// Two blanks per level, one member or element per line, "key": value,
// {} and [] when empty, keys in byte order, no newline at the end. Texts
// escape " \ and the control characters (\b \f \n \r \t, else \u00xx),
// < > & as \u003c \u003e \u0026 and U+2028/U+2029; invalid UTF-8 (only
// possible in a tree built by hand) comes out as \ufffd. Numbers take the
// shortest form that reads back the same, in plain decimals when zero or
// 1e-6 <= |x| < 1e21, else as 1e+21 / 1e-7.
std::string writeIndented(const Value& value);

// Receives written text piece by piece; returning false stops the writing.
using TextSink = std::function<bool(std::string_view piece)>;
inline constexpr std::size_t defaultChunkSize = 64 * 1024;

// The same text as writeIndented(value), handed to `sink` in pieces of
// about `chunkSize` bytes (a piece may exceed it by one indentation or one
// slice of an escaped text), so that writing a large tree needs no room for
// its whole text. False when the sink stopped it; no piece follows then.
bool writeIndented(const Value& value, const TextSink& sink, std::size_t chunkSize = defaultChunkSize);

// Appends the shortest round-trip form of `number` as described above.
// Infinities and NaN have no JSON form and must not be passed.
void appendNumber(std::string& out, double number);

// A reader that walks a document token by token, for decoders that map it
// straight onto their own records instead of building a tree first. It
// applies the same rules and gives the same messages as parse(). Each call
// skips the whitespace in front of what it reads.
class Reader {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  explicit Reader(std::string_view text) : text_(text) {}

  // The kind of the next value, without consuming it.
  Result<Kind> peek();
  Status readNull();
  Result<bool> readBool();
  Result<double> readNumber();
  Result<std::string> readString();
  // How skipValue checks what it skips: as parse() would, or for syntax
  // only, the way a decoder treats values it ignores (a number beyond a
  // double's range is then no error). The nesting limit holds either way.
  enum class Check { asParsed, syntaxOnly };
  // Consumes the next value whatever it is, checking it all the same.
  Status skipValue(Check check = Check::asParsed);

  // Consumes "[". Then nextElement() before each element: true when one
  // follows, false once "]" has been consumed.
  Status beginArray();
  Result<bool> nextElement();
  // Consumes "{". Then nextKey() before each member: its key, with the ":"
  // after it consumed, or nullopt once "}" has been consumed.
  Status beginObject();
  Result<std::optional<std::string>> nextKey();

  // Succeeds when only whitespace is left.
  Status finish();

  // Byte offset of the next unread character.
  std::size_t offset() const { return pos_; }

 private:
  struct Container {
    bool isObject;
    bool empty;
  };
  Status open(char bracket, bool isObject);
  Status skipNumber();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Container> open_;
};

// "number", "object"... for messages about a value of the wrong kind.
std::string_view kindName(Reader::Kind kind);

}  // namespace ze::json

// Our own JSON reader: no library gives exactly these reading rules.
//
// Reading follows RFC 8259 strictly, with these choices: numbers are
// doubles (-0 kept; one beyond a double's range, such as 1e400, is an
// error, one too small for it reads as zero), a byte of a text that is not
// valid UTF-8 reads as one U+FFFD, an escaped surrogate that is not part of
// a pair reads as U+FFFD, the later of two equal keys wins, and nesting
// deeper than maxDepth is refused so that hostile input cannot exhaust the
// stack. The grammar lives in one place, the token Reader; parse() builds a
// tree from what the Reader hands it, with an explicit stack, never
// recursion.
#pragma once

#include "json/scan.h"
#include "json/value.h"
#include "os/error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ze::json {

// Arrays and objects opened inside each other, the outermost one counting.
inline constexpr std::size_t maxDepth = 10000;

// Parses one whole document; anything but whitespace after it is an error.
// Messages name the byte offset: "invalid character 'x' looking for
// beginning of value at offset 12", "unexpected end of JSON input".
Result<Value> parse(std::string_view text);

// A reader that walks a document token by token, for decoders that map it
// straight onto their own records instead of building a tree first. Each
// call skips the whitespace in front of what it reads. A call that fails
// leaves the position where it was.
class Reader {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  explicit Reader(std::string_view text) : c_{text.data(), text.data(), text.data() + text.size()} {}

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
  std::size_t offset() const { return c_.offset(); }

 private:
  struct Container {
    bool IsObject;
    bool Empty;
  };
  // Runs one scanning step on the cursor; on failure puts the cursor back
  // and turns its fault into the error.
  template <typename Step>
  Status scan(Step&& step);
  Status open(char bracket, bool isObject);
  Status skipNumber();

  Cursor c_;
  std::vector<Container> open_;
};

// "number", "object"... for messages about a value of the wrong kind.
std::string_view kindName(Reader::Kind kind);

}  // namespace ze::json

// Writes a tree in the form Go's encoding/json gives with two-blank
// indentation, either whole or streamed to a sink piece by piece.
#pragma once

#include "json/value.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ze::json {

// Two blanks per level, one member or element per line, "key": value,
// {} and [] when empty, keys in byte order, no newline at the end. Texts
// escape " \ and the control characters (\b \f \n \r \t, else \u00xx),
// < > & as \u003c \u003e \u0026 and U+2028/U+2029; invalid UTF-8 (only
// possible in a tree built by hand) comes out as \ufffd. Numbers take the
// shortest form that reads back the same, in plain decimals when zero or
// 1e-6 <= |x| < 1e21, else as 1e+21 / 1e-7.
std::string writeIndented(const Value& value);

// The same text on one line: no line breaks or indentation, no blank
// after ":" ({"a":[1,2]}), for protocols that send a document a line.
std::string writeCompact(const Value& value);

// Receives written text piece by piece; returning false stops the writing.
using TextSink = std::function<bool(std::string_view piece)>;
inline constexpr std::size_t defaultChunkSize = std::size_t{64} << 10;

// The same text as writeIndented(value), handed to `sink` in pieces of
// about `chunkSize` bytes (a piece may exceed it by one indentation or one
// slice of an escaped text), so that writing a large tree needs no room for
// its whole text. False when the sink stopped it; no piece follows then.
bool writeIndented(const Value& value, const TextSink& sink, std::size_t chunkSize = defaultChunkSize);

// Appends the shortest round-trip form of `number` as described above.
// Infinities and NaN have no JSON form and must not be passed.
void appendNumber(std::string& out, double number);

}  // namespace ze::json

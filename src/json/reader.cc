/*
 * Turns JSON text into typed tokens, and tokens into a tree. The calls that read a token hand a
 * step to scan(), which runs it on the one shared cursor and, when it fails, puts the cursor back
 * and turns the recorded fault into a message. A stack of open containers tells nextElement() and
 * nextKey() whether a comma is due; they pop it once they have consumed the closing bracket.
 * parse() drives these calls in a loop and keeps a second stack, of the tree nodes being filled,
 * in step with the reader's.
 */
#include "json/reader.h"

#include <fmt/format.h>

namespace ze::json {
namespace {

// Shows one byte, not one character: 'x' prints as it is, while a newline gives '\x0a' and the
// first byte of a multi-byte character gives its hex value.
std::string quoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// `text` must be the whole document, since fault offsets count from its start. An invalidCharacter
// fault must point at an existing byte, because that byte is quoted here; the scanners use
// failEnd() at the end of the text.
Error toError(const Fault& fault, std::string_view text) {
  switch (fault.Problem) {
    case Problem::endOfInput:
      return Error("unexpected end of JSON input");
    case Problem::invalidCharacter:
      return Error(fmt::format("invalid character {} {} at offset {}",
                               quoteByte(static_cast<unsigned char>(text[fault.Offset])), fault.Context, fault.Offset));
    case Problem::tooDeep:
      return Error(fmt::format("exceeded max nesting depth of {} at offset {}", maxDepth, fault.Offset));
    case Problem::numberOutOfRange:
      return Error(fmt::format("number {} is out of the range of a double at offset {}", fault.Number, fault.Offset));
  }
  return Error("invalid JSON");
}

}  // namespace

// The fault took its offset while the step ran, so the message names the offending byte even
// though the cursor has gone back to the start: "nulx" is reported at offset 3, not 0.
template <typename Step>
Status Reader::scan(Step&& step) {
  const char* start = c_.At;
  if (step(c_)) return {};
  c_.At = start;
  return tl::unexpected(toError(c_.Fault, std::string_view(c_.Begin, static_cast<std::size_t>(c_.End - c_.Begin))));
}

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

// Judges by the first byte alone, so "nul" peeks as null and fails only in readNull(). The
// whitespace in front is consumed, which leaves offset() at the value itself.
Result<Reader::Kind> Reader::peek() {
  Kind kind = Kind::null;
  ZE_TRY(scan([&](Cursor& c) {
    skipSpace(c);
    if (c.atEnd()) return c.failEnd();
    switch (*c.At) {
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
        if (*c.At == '-' || isDigit(*c.At)) {
          kind = Kind::number;
          return true;
        }
        return c.failChar(beginningOfValue);
    }
  }));
  return kind;
}

Status Reader::readNull() {
  return scan([](Cursor& c) {
    skipSpace(c);
    if (c.atEnd() || *c.At != 'n') return c.failHere(beginningOfValue);
    return scanLiteral(c, "null", "in literal null");
  });
}

Result<bool> Reader::readBool() {
  bool value = false;
  ZE_TRY(scan([&](Cursor& c) {
    skipSpace(c);
    if (c.atEnd()) return c.failEnd();
    if (*c.At == 't') {
      value = true;
      return scanLiteral(c, "true", "in literal true");
    }
    if (*c.At == 'f') return scanLiteral(c, "false", "in literal false");
    return c.failChar(beginningOfValue);
  }));
  return value;
}

Result<double> Reader::readNumber() {
  double value = 0;
  ZE_TRY(scan([&](Cursor& c) {
    skipSpace(c);
    if (c.atEnd()) return c.failEnd();
    if (*c.At != '-' && !isDigit(*c.At)) return c.failChar(beginningOfValue);
    return scanNumber(c, value);
  }));
  return value;
}

Result<std::string> Reader::readString() {
  std::string value;
  ZE_TRY(scan([&](Cursor& c) {
    skipSpace(c);
    if (c.atEnd() || *c.At != '"') return c.failHere(beginningOfValue);
    return scanString(c, value);
  }));
  return value;
}

Status Reader::skipNumber() {
  return scan([](Cursor& c) {
    skipSpace(c);
    if (c.atEnd()) return c.failEnd();
    if (*c.At != '-' && !isDigit(*c.At)) return c.failChar(beginningOfValue);
    bool integral = true;
    return scanNumberSyntax(c, integral);
  });
}

Status Reader::open(char bracket, bool isObject) {
  ZE_TRY(scan([&](Cursor& c) {
    skipSpace(c);
    if (c.atEnd() || *c.At != bracket) return c.failHere(beginningOfValue);
    // Tested before the push, so maxDepth containers may be open at once and the next bracket is
    // refused, with its own offset in the message.
    if (open_.size() >= maxDepth) {
      c.Fault = {Problem::tooDeep, c.offset(), {}, {}};
      return false;
    }
    ++c.At;
    return true;
  }));
  // Pushed only after the bracket has been consumed, so a refused one leaves the stack as it was.
  // The second flag marks that no element or member has been asked for yet.
  open_.push_back({isObject, true});
  return {};
}

Status Reader::beginArray() { return open('[', false); }
Status Reader::beginObject() { return open('{', true); }

// Consumes the comma or the "]", never the element: the caller must read the value after each
// true. For "[1,2]" the calls return true (nothing consumed), true (comma consumed) and false. In
// "[1,]" the second call still returns true, and reading the value then fails on the "]".
Result<bool> Reader::nextElement() {
  if (open_.empty() || open_.back().IsObject) return fail("json reader: no array is open");
  bool more = false;
  ZE_TRY(scan([&](Cursor& c) {
    skipSpace(c);
    if (c.atEnd()) return c.failEnd();
    Container& top = open_.back();
    if (*c.At == ']') {
      ++c.At;
      more = false;
      return true;
    }
    if (top.Empty) {
      top.Empty = false;
      more = true;
      return true;
    }
    if (*c.At != ',') return c.failChar(afterElement);
    ++c.At;
    more = true;
    return true;
  }));
  if (!more) open_.pop_back();
  return more;
}

// Comma, key and colon form a single step, so a failure at any of them puts the cursor back in
// front of the comma. The optional keeps an empty key "" apart from the end of the object.
Result<std::optional<std::string>> Reader::nextKey() {
  if (open_.empty() || !open_.back().IsObject) return fail("json reader: no object is open");
  std::optional<std::string> key;
  ZE_TRY(scan([&](Cursor& c) {
    skipSpace(c);
    if (c.atEnd()) return c.failEnd();
    Container& top = open_.back();
    if (*c.At == '}') {
      ++c.At;
      return true;
    }
    if (top.Empty) {
      top.Empty = false;
    } else {
      if (*c.At != ',') return c.failChar(afterMember);
      ++c.At;
      skipSpace(c);
    }
    // A "}" after a comma ends up here and is refused, since the closing bracket is accepted only
    // in place of the comma.
    if (c.atEnd() || *c.At != '"') return c.failHere(beginningOfKey);
    key.emplace();
    if (!scanString(c, *key)) return false;
    skipSpace(c);
    if (c.atEnd() || *c.At != ':') return c.failHere(afterKey);
    ++c.At;
    return true;
  }));
  if (!key) open_.pop_back();
  return key;
}

// Works without recursion: the value is complete when the stack is back at the depth it had on
// entry. For "[1,{}]" entered at depth 0, the depth goes to 1, to 2 at "{", back to 1 when
// nextKey() finds "}", and to 0 when nextElement() finds "]". needValue stays false after a close,
// so the next round asks the enclosing container to go on.
Status Reader::skipValue(Check check) {
  const std::size_t base = open_.size();
  bool needValue = true;
  for (;;) {
    if (needValue) {
      ZE_TRY_ASSIGN(const Kind kind, peek());
      Status status;
      switch (kind) {
        case Kind::null:
          status = readNull();
          break;
        case Kind::boolean:
          status = readBool().map([](bool) {});
          break;
        case Kind::number:
          // Only numbers differ between the two checks: 1e400 passes skipNumber() but fails
          // readNumber(). Strings are decoded and dropped either way.
          status = check == Check::syntaxOnly ? skipNumber() : readNumber().map([](double) {});
          break;
        case Kind::string:
          status = readString().map([](const std::string&) {});
          break;
        case Kind::array:
          status = beginArray();
          break;
        case Kind::object:
          status = beginObject();
          break;
      }
      ZE_TRY(status);
    }
    if (open_.size() == base) return {};
    if (open_.back().IsObject) {
      ZE_TRY_ASSIGN(const auto key, nextKey());
      needValue = key.has_value();
    } else {
      ZE_TRY_ASSIGN(needValue, nextElement());
    }
  }
}

Status Reader::finish() {
  return scan([](Cursor& c) {
    skipSpace(c);
    return c.atEnd() ? true : c.failChar(afterTopLevel);
  });
}

// Each round fills one slot, then looks for the next. For {"a":[1]} the slot is the root, then the
// member "a", then the array's first element; after that both containers close and finish() checks
// the rest of the text.
Result<Value> parse(std::string_view text) {
  Reader reader(text);
  Value root;
  // The open containers; only the innermost one ever grows, so pointers to
  // the outer ones, and to the slot being filled, stay valid.
  std::vector<Value*> open;
  Value* slot = &root;
  for (;;) {
    ZE_TRY_ASSIGN(const Reader::Kind kind, reader.peek());
    switch (kind) {
      case Reader::Kind::null:
        // Nothing is stored, because the slot is a default Value at this point: the root, a new
        // element, a new member, or a repeated key's value that was reset below.
        ZE_TRY(reader.readNull());
        break;
      case Reader::Kind::boolean: {
        ZE_TRY_ASSIGN(slot->Data, reader.readBool());
        break;
      }
      case Reader::Kind::number: {
        ZE_TRY_ASSIGN(slot->Data, reader.readNumber());
        break;
      }
      case Reader::Kind::string: {
        ZE_TRY_ASSIGN(slot->Data, reader.readString());
        break;
      }
      case Reader::Kind::array:
        ZE_TRY(reader.beginArray());
        slot->Data.emplace<Array>();
        open.push_back(slot);
        break;
      case Reader::Kind::object:
        ZE_TRY(reader.beginObject());
        slot->Data.emplace<Object>();
        open.push_back(slot);
        break;
    }
    // The next slot to fill: in the innermost container that goes on.
    slot = nullptr;
    // Repeats because one value may end several containers: after the 1 in "[[1]]" both arrays
    // close before finish() runs.
    while (slot == nullptr) {
      if (open.empty()) {
        ZE_TRY(reader.finish());
        return root;
      }
      if (auto* array = std::get_if<Array>(&open.back()->Data)) {
        ZE_TRY_ASSIGN(const bool more, reader.nextElement());
        if (more) slot = &array->emplace_back();
      } else {
        ZE_TRY_ASSIGN(auto key, reader.nextKey());
        if (key) {
          auto& object = std::get<Object>(open.back()->Data);
          // Keys often arrive sorted; the hint makes that case cheap.
          const std::size_t sizeBefore = object.size();
          // The returned iterator does not tell whether the key was new, so the size does. An
          // existing value must be reset: in {"a":[1],"a":null} the null stores nothing, and the
          // old array would otherwise remain.
          const auto it = object.try_emplace(object.end(), std::move(*key));
          if (object.size() == sizeBefore) it->second = Value();  // the later of two equal keys wins
          slot = &it->second;
        }
      }
      // The reader dropped its own entry when it consumed the closing bracket; this pop keeps the
      // two stacks equal.
      if (slot == nullptr) open.pop_back();
    }
  }
}

}  // namespace ze::json

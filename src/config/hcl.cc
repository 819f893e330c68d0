/*
 * Reads HCL text into the flat settings map by recursive descent over tokens that next cuts from
 * the text on demand. readBody loops over items, readItem tells an attribute from a block by what
 * follows the name, and readValue leads back into bodies and lists. They share one cursor, pos_
 * and line_, and cannot put a token back, which is why a token already read is passed on as an
 * argument. The Flattener builds the keys and limits the depth. The first error ends the read.
 */
#include "config/flattener.h"
#include "config/readers.h"

#include "config/text_rules.h"
#include "json/scan.h"

#include <fmt/format.h>

#include <cctype>

namespace ze::config {
namespace {

class HclReader {
 public:
  explicit HclReader(std::string_view text) : text_(text) {}

  Result<ConfigValues> read() {
    ConfigValues values;
    Flattener flat(values);
    ZE_TRY(readBody(flat, EndsWith::endOfText));
    return values;
  }

 private:
  enum class Kind { identifier, string, number, equals, openBrace, closeBrace, openBracket, closeBracket, comma, end };
  enum class EndsWith { endOfText, closeBrace };

  // Text holds a string's content with quotes removed and escapes decoded. Line is where the token
  // starts, which for a heredoc is the line of its "<<".
  struct Token {
    HclReader::Kind Kind;
    std::string Text;
    size_t Line;
  };

  // Blocks, objects and lists are read by recursion; each enters a level of
  // the flattener, whose nesting limit keeps a garbled file from exhausting
  // the stack.
  Status failTooDeep() const {
    return fail(fmt::format("line {}: blocks, objects and lists nested more than {} deep", line_, maxNesting));
  }

  // The body of a block or object named `name`, up to its closing brace.
  Status readNestedBody(Flattener& flat, std::string_view name) {
    if (!flat.enter(name)) return failTooDeep();
    ZE_TRY(readBody(flat, EndsWith::closeBrace));
    // Reached only once the closing brace was read. After an error the level stays entered, but
    // then read fails too and its Flattener goes with it.
    flat.leave();
    return {};
  }

  // Items until the end of the text or, inside a block or object, the closing
  // brace (which is consumed).
  Status readBody(Flattener& flat, EndsWith ending) {
    while (true) {
      ZE_TRY_ASSIGN(const Token token, next());
      if (token.Kind == Kind::end) {
        if (ending == EndsWith::closeBrace) return fail(fmt::format("line {}: unclosed brace", token.Line));
        return {};
      }
      if (token.Kind == Kind::closeBrace) {
        if (ending == EndsWith::closeBrace) return {};
        return fail(fmt::format("line {}: unexpected \"}}\"", token.Line));
      }
      // Commas between items carry no meaning here, so { a = 1, b = 2 } reads like the same two
      // items on lines of their own.
      if (token.Kind == Kind::comma) continue;
      ZE_TRY(readItem(token, flat));
    }
  }

  // One attribute "key = value" or block "name [labels...] { ... }", given
  // its first token.
  Status readItem(const Token& first, Flattener& flat) {
    if (first.Kind != Kind::identifier && first.Kind != Kind::string)
      return fail(fmt::format("line {}: expected a key, found {}", first.Line, describe(first)));
    std::string name = first.Text;
    bool labelled = false;
    while (true) {
      ZE_TRY_ASSIGN(const Token token, next());
      if (token.Kind == Kind::equals) {
        // Once a second name has been read, only a brace may end the header: "a b = 1" is refused.
        if (labelled) return fail(fmt::format("line {}: a labelled block needs a body", token.Line));
        ZE_TRY_ASSIGN(const Token value, next());
        return readValue(value, name, flat);
      }
      // A block "name { }" and an attribute "name = { }" both end up in readNestedBody and so give
      // the same keys.
      if (token.Kind == Kind::openBrace) return readNestedBody(flat, name);
      if (token.Kind != Kind::identifier && token.Kind != Kind::string)
        return fail(fmt::format(R"(line {}: expected "=" or "{{" after "{}", found {})", token.Line, first.Text,
                                describe(token)));
      // Labels are joined into one name and entered as a single level: in server "web" "eu" { port
      // = 80 } the name grows to server.web.eu and the setting becomes "server.web.eu.port".
      name += '.';
      name += token.Text;
      labelled = true;
    }
  }

  // A value starting at `token`, set as `name` (inside a list the flattener
  // keeps nothing: elements are checked but not stored).
  Status readValue(const Token& token, std::string_view name, Flattener& flat) {
    switch (token.Kind) {
      case Kind::string:
      case Kind::number:
        // Strings and numbers are stored alike, as text: 80 and "80" give the same value, and 0x1F
        // is not converted.
        flat.set(name, token.Text);
        return {};
      case Kind::identifier:
        if (token.Text == "true" || token.Text == "false") {
          flat.set(name, token.Text);
          return {};
        }
        // null passes the check but sets nothing, so a value set earlier under the same key stays.
        if (token.Text == "null") return {};
        return fail(fmt::format("line {}: \"{}\" is not a value", token.Line, token.Text));
      case Kind::openBrace:
        return readNestedBody(flat, name);
      case Kind::openBracket:
        return readList(flat);
      default:
        return fail(fmt::format("line {}: expected a value, found {}", token.Line, describe(token)));
    }
  }

  Status readList(Flattener& flat) {
    // Elements go through readValue like other values, so mistakes in them are still found. The
    // empty name it gets is not used for scalars, as set returns early here, and in [80, { a = 1
    // }] the object's level is discarded as well.
    if (!flat.enterDiscarded()) return failTooDeep();
    while (true) {
      ZE_TRY_ASSIGN(const Token token, next());
      // Testing for the bracket before each element accepts both an empty list and a comma after
      // the last element.
      if (token.Kind == Kind::closeBracket) break;
      ZE_TRY(readValue(token, "", flat));
      ZE_TRY_ASSIGN(const Token after, next());
      if (after.Kind == Kind::closeBracket) break;
      if (after.Kind != Kind::comma)
        return fail(fmt::format(R"(line {}: expected "," or "]" in a list, found {})", after.Line, describe(after)));
    }
    flat.leave();
    return {};
  }

  static std::string describe(const Token& token) {
    switch (token.Kind) {
      case Kind::end:
        return "the end of the text";
      case Kind::string:
        return fmt::format("string \"{}\"", token.Text);
      default:
        return fmt::format("\"{}\"", token.Text);
    }
  }

  // ---- tokens

  Status skipBlanksAndComments() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // Line breaks are tested first so that each one is counted. The line comment branch below
      // stops in front of its line break and leaves the counting to this one.
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (isBlank(c) || c == '\r') {
        ++pos_;
      } else if (c == '#' || text_.substr(pos_, 2) == "//") {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (text_.substr(pos_, 2) == "/*") {
        size_t startLine = line_;
        size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return fail(fmt::format("line {}: unclosed comment", startLine));
        for (size_t i = pos_; i < end; ++i)
          if (text_[i] == '\n') ++line_;
        pos_ = end + 2;
      } else {
        return {};
      }
    }
    return {};
  }

  Result<Token> next() {
    ZE_TRY(skipBlanksAndComments());
    // The cursor stays at the end, so further calls return the end token again and callers can
    // report it as an unexpected token.
    if (pos_ == text_.size()) return Token{Kind::end, "", line_};
    char c = text_[pos_];
    auto single = [&](Kind kind) {
      ++pos_;
      return Token{kind, std::string(1, c), line_};
    };
    switch (c) {
      case '=':
        return single(Kind::equals);
      case '{':
        return single(Kind::openBrace);
      case '}':
        return single(Kind::closeBrace);
      case '[':
        return single(Kind::openBracket);
      case ']':
        return single(Kind::closeBracket);
      case ',':
        return single(Kind::comma);
      case '"':
        return readString();
      default:
        break;
    }
    if (text_.substr(pos_, 2) == "<<") return readHeredoc();
    // A sign or a point also starts a number, so ".5" is reported as not a number, since a digit
    // must come before the point.
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') return readNumber();
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = pos_;
      // Points and hyphens belong to the identifier, so "db.port = 1" sets the same key as "db {
      // port = 1 }".
      while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_' ||
                                     text_[pos_] == '-' || text_[pos_] == '.'))
        ++pos_;
      return Token{Kind::identifier, std::string(text_.substr(start, pos_ - start)), line_};
    }
    return fail(fmt::format("line {}: unexpected character '{}'", line_, c));
  }

  Result<Token> readString() {
    size_t startLine = line_;
    std::string value;
    ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return Token{Kind::string, std::move(value), startLine};
      // A quoted string must close on its own line; the line break leads to the unclosed string
      // error below.
      if (c == '\n') break;
      if (c == '$' && pos_ < text_.size() && text_[pos_] == '{') {
        // An interpolation is kept as written; it may hold quotes of its own.
        size_t depth = 0;
        value += c;
        while (pos_ < text_.size() && text_[pos_] != '\n') {
          char inner = text_[pos_++];
          value += inner;
          if (inner == '{') ++depth;
          if (inner == '}' && --depth == 0) break;
        }
        continue;
      }
      if (c != '\\') {
        value += c;
        continue;
      }
      if (pos_ == text_.size()) break;
      char escaped = text_[pos_++];
      if (auto plain = commonEscape(escaped)) {
        value += *plain;
      } else if (escaped == 'u') {
        auto code = json::hexQuad(text_, pos_);
        if (!code) return fail(fmt::format("line {}: malformed \\u escape", line_));
        json::appendUtf8(value, *code);
        pos_ += 4;
      } else {
        // Unlike the dotenv reader, which keeps unknown escapes as written, this one refuses them.
        return fail(fmt::format("line {}: unknown escape \\{}", line_, escaped));
      }
    }
    return fail(fmt::format("line {}: unclosed string", startLine));
  }

  // "<<EOF" up to a line that is exactly "EOF"; with "<<-EOF" the closing
  // line may be indented.
  Result<Token> readHeredoc() {
    size_t startLine = line_;
    pos_ += 2;
    bool indented = pos_ < text_.size() && text_[pos_] == '-';
    if (indented) ++pos_;
    size_t nameStart = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
    std::string_view marker = text_.substr(nameStart, pos_ - nameStart);
    if (marker.empty() || pos_ == text_.size() || text_[pos_] != '\n')
      return fail(fmt::format("line {}: a heredoc needs a marker and a line break", startLine));
    ++pos_;
    ++line_;
    std::string value;
    while (pos_ < text_.size()) {
      size_t end = text_.find('\n', pos_);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view line = text_.substr(pos_, end - pos_);
      // A last line without a line break has end == text_.size(), and one more would carry pos_
      // past the end, where the equality test in next would miss it.
      pos_ = std::min(end + 1, text_.size());
      ++line_;
      // candidate serves only to recognise the closing line. The value gets the line untrimmed, so
      // with "<<-" the body keeps its indentation.
      std::string_view candidate = line;
      if (!candidate.empty() && candidate.back() == '\r') candidate.remove_suffix(1);
      if (indented) candidate = trimmed(candidate);
      if (candidate == marker) {
        // The loop counted a line break that is not there when the marker ends the text, so it is
        // taken back.
        if (end == text_.size()) --line_;
        return Token{Kind::string, std::move(value), startLine};
      }
      value += line;
      // Each body line gets a line break, the last one too: the lines a and b give "a\nb\n", and a
      // heredoc without lines gives an empty string.
      value += '\n';
    }
    return fail(fmt::format("line {}: heredoc {} is not closed", startLine, marker));
  }

  // Decimal and hexadecimal integers, decimals with an optional exponent;
  // letters run into the number so that "12ab" is refused, not split.
  Result<Token> readNumber() {
    size_t start = pos_;
    ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // A sign continues the number only right after an e, so "1e-5" is one token. Looking one
      // back is within bounds because the first character was already consumed.
      bool exponentSign = (c == '-' || c == '+') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E');
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && !exponentSign) break;
      ++pos_;
    }
    std::string number(text_.substr(start, pos_ - start));
    if (!isNumberLiteral(number)) return fail(fmt::format("line {}: \"{}\" is not a number", line_, number));
    return Token{Kind::number, std::move(number), line_};
  }

  // [-+]? ( 0[xX] hex+ | digit+ ( . digit+ )? ( [eE] [-+]? digit+ )? )
  static bool isNumberLiteral(std::string_view text) {
    // take removes one character if it is among the options, and digits removes a run and tells
    // whether there was one. Both shorten text, so a literal is valid only if nothing is left at
    // the end.
    auto take = [&text](std::string_view options) {
      if (text.empty() || options.find(text.front()) == std::string_view::npos) return false;
      text.remove_prefix(1);
      return true;
    };
    auto digits = [&text](int (*isDigit)(int)) {
      size_t n = 0;
      while (n < text.size() && isDigit(static_cast<unsigned char>(text[n]))) ++n;
      text.remove_prefix(n);
      return n > 0;
    };
    take("-+");
    // A bare "0x" is too short for this branch and fails below, where the "x" is left over after
    // the digit 0.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      text.remove_prefix(2);
      return digits(isxdigit) && text.empty();
    }
    if (!digits(isdigit)) return false;
    // Digits must follow a point, and likewise an exponent: "1.5e3" is used up completely and
    // passes, while "1." and "1e" fail.
    if (take(".") && !digits(isdigit)) return false;
    if (take("eE")) {
      take("-+");
      if (!digits(isdigit)) return false;
    }
    return text.empty();
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

}  // namespace

// The reader only views text, which must stay alive during the call; the returned map owns copies
// of its keys and values.
Result<ConfigValues> parseHcl(std::string_view text) { return HclReader(text).read(); }

}  // namespace ze::config

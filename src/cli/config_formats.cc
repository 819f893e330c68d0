/*
 * Turns configuration text in seven formats into one flat map from lower-cased, dotted keys to
 * text values. parseConfig picks the reader, and each call starts from fresh state. Readers of
 * nested formats walk the tree and extend a key prefix on the way down, so Host inside db is
 * stored as db.host; lists and nulls store nothing. A later value for the same flat key replaces
 * the earlier one, except that INI appends it and YAML refuses a key repeated in one mapping with
 * the same spelling. Errors come back as failed results, including the YAML and TOML libraries'
 * parse exceptions.
 */
#include "cli/config_formats.h"

#include "builder/json.h"
#include "os/ascii_case.h"

#include "cli/toml_include.h"

#include <ini.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdint>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace ze::cli {

namespace {

// The character a backslash escape stands for in both dotenv's double quotes
// and HCL strings: \n \r \t \" \\.
std::optional<char> commonEscape(char escaped) {
  switch (escaped) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case '"':
    case '\\':
      return escaped;
    default:
      return std::nullopt;
  }
}

// Only the new part is lower-cased, because the prefix is itself the result of earlier calls.
// joinKey("db", "Host") gives "db.host", and an empty prefix marks the top level and adds no dot.
// Dots inside a key are not escaped, so a key spelled "a.b" shares its flat key with b nested in
// a.
std::string joinKey(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? os::asciiLower(key) : prefix + "." + os::asciiLower(key);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

// The result is a view into the same buffer, which DotenvReader::read relies on for its pointer
// arithmetic. Carriage returns go too, so lines cut at '\n' from CRLF text come out without their
// '\r'.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (isBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (isBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Appends the UTF-8 encoding of `code` to `out`.
void appendUtf8(std::string& out, uint32_t code) {
  // The first byte carries the length marker and the top bits, and each further byte carries six
  // bits. For 0xE9, 0xE9 >> 6 is 3 and the low six bits are 0x29, giving the bytes 0xC3 0xA9.
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The value of the four hex digits at `text[at]`, if there are four.
std::optional<uint32_t> hexQuad(std::string_view text, size_t at) {
  // Nothing is consumed here, so a caller that gets a value must step over the four digits itself.
  if (at + 4 > text.size()) return std::nullopt;
  uint32_t code = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // The isxdigit test above leaves only 0-9, a-f and A-F, so lower-casing before subtracting 'a'
    // covers both cases. "00e9" runs through 0, 0, 14 and ends at 14 * 16 + 9 = 233.
    code = code * 16 +
           static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  return code;
}

// ---- YAML

// Aliases let a short document name one mapping many times over, or name a
// mapping inside itself; flattening expands them, so it is bounded both in
// depth and in the number of entries it visits.
constexpr int maxYamlNesting = 1000;
// An alias is charged at each use: a mapping of 10 entries named in 5 places costs 50.
constexpr size_t maxYamlEntries = 100000;

// Depth is passed by value and so describes the current branch, while entries is one counter
// shared by the whole walk. A mapping that contains itself ends at the depth limit; wide reuse of
// aliases ends at the entry limit. On failure, out may already hold part of the document, so the
// caller must discard it.
Status flattenYaml(const YAML::Node& map, const std::string& prefix, int depth, size_t& entries, ConfigValues& out) {
  if (depth > maxYamlNesting)
    return fail(fmt::format("line {}: mappings nested more than {} deep", map.Mark().line + 1, maxYamlNesting));
  // Holds the keys of this one mapping as spelled, before lower-casing. A repeated "port" fails,
  // but "Port" and "port" both pass and share one flat key, where the later value stays.
  std::set<std::string> seen;
  for (const auto& entry : map) {
    // Counted before the value is looked at, so entries that store nothing, such as sequences, use
    // up the limit as well.
    if (++entries > maxYamlEntries)
      return fail(fmt::format("the document expands to more than {} entries", maxYamlEntries));
    const YAML::Node& keyNode = entry.first;
    if (!keyNode.IsScalar())
      return fail(fmt::format("line {}: a mapping key must be a scalar", keyNode.Mark().line + 1));
    const std::string& key = keyNode.Scalar();
    if (!seen.insert(key).second)
      return fail(fmt::format("line {}: mapping key \"{}\" already defined", keyNode.Mark().line + 1, key));
    const YAML::Node& value = entry.second;
    std::string fullKey = joinKey(prefix, key);
    if (value.IsMap()) {
      if (auto nested = flattenYaml(value, fullKey, depth + 1, entries, out); !nested) return nested;
    } else if (value.IsScalar()) {
      // The scalar's source text is stored without conversion, so 0x10 or yes stays as written.
      // Sequences and nulls match neither branch and leave no key.
      out[fullKey] = value.Scalar();
    }
  }
  return {};
}

Result<ConfigValues> parseYaml(std::string_view text) {
  try {
    YAML::Node document = YAML::Load(std::string(text));
    ConfigValues values;
    // Empty text and a document that is just null count as a configuration without values, not as
    // an error.
    if (!document.IsDefined() || document.IsNull()) return values;
    if (!document.IsMap()) return fail("the document is not a mapping");
    size_t entries = 0;
    if (auto flat = flattenYaml(document, "", 1, entries, values); !flat) return fail(flat.error());
    return values;
  } catch (const YAML::Exception& e) {
    // The library counts lines from zero, hence the + 1 here and in the messages of flattenYaml.
    return fail(fmt::format("line {}: {}", e.mark.line + 1, e.msg));
  }
}

// ---- JSON

std::string numberText(double number) {
  std::string text;
  json::appendNumber(text, number);
  return text;
}

// Objects inside objects become dotted keys; arrays and nulls are left out.
// The walk keeps its own stack and one key buffer that each level extends
// and cuts back, so a deep document costs memory in proportion to its size,
// and it stops at the nesting the YAML and HCL readers allow.
constexpr size_t maxJsonNesting = 1000;

// Levels hold iterators into top, so the parsed document must outlive the walk. For
// {"a":{"b":1},"c":2} the buffer becomes "a", then "a.b", is cut back to length 0 and becomes "c".
Status flattenJson(const json::Object& top, ConfigValues& out) {
  struct Level {
    json::Object::const_iterator next;
    json::Object::const_iterator end;
    size_t keyLength;  // of the key buffer at this level's prefix
  };
  std::string key;
  std::vector<Level> levels = {{top.begin(), top.end(), 0}};
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.end) {
      levels.pop_back();
      continue;
    }
    // The iterator moves on before a child level is pushed. The push may reallocate the vector and
    // leave `level` dangling, so nothing may use that reference afterwards.
    const auto& [name, value] = *level.next++;
    // Drops whatever the previous sibling, or a nested level that has since ended, added after
    // this level's prefix.
    key.resize(level.keyLength);
    if (!key.empty()) key.push_back('.');
    key += os::asciiLower(name);
    const auto& data = value.data;
    if (const auto* nested = std::get_if<json::Object>(&data)) {
      // The top object is already on the stack and counts as level one, so 1000 levels pass and
      // the 1001st is refused.
      if (levels.size() >= maxJsonNesting) return fail(fmt::format("objects nested more than {} deep", maxJsonNesting));
      levels.push_back({nested->begin(), nested->end(), key.size()});
    } else if (const auto* text = std::get_if<std::string>(&data)) {
      out[key] = *text;
    } else if (const auto* number = std::get_if<double>(&data)) {
      out[key] = numberText(*number);
    } else if (const auto* flag = std::get_if<bool>(&data)) {
      out[key] = *flag ? "true" : "false";
    }
  }
  return {};
}

Result<ConfigValues> parseJson(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return fail(document.error());
  ConfigValues values;
  // A bare null gives no values, as in the YAML reader; any other top-level value that is not an
  // object is an error.
  if (std::holds_alternative<std::nullptr_t>(document->data)) return values;
  const auto* object = std::get_if<json::Object>(&document->data);
  if (!object) return fail("the document is not a JSON object");
  if (auto flat = flattenJson(*object, values); !flat) return fail(flat.error());
  return values;
}

// ---- TOML

std::optional<std::string> tomlScalarText(const toml::node& node) {
  // A node has exactly one type, so at most one of these casts succeeds. Integers and booleans are
  // written from their parsed values, so 0x10 becomes "16", unlike in YAML and HCL.
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) return std::to_string(i->get());
  if (auto b = node.as_boolean()) return b->get() ? "true" : "false";
  if (auto f = node.as_floating_point()) return fmt::format("{}", f->get());
  // Dates and times are printed by the library's stream operators. If the stream is still empty
  // afterwards, the node was none of the scalar types, which for the caller means an array, and no
  // key is stored.
  std::ostringstream text;
  if (auto d = node.as_date()) text << d->get();
  if (auto t = node.as_time()) text << t->get();
  if (auto dt = node.as_date_time()) text << dt->get();
  if (!text.str().empty()) return text.str();
  return std::nullopt;
}

// Needs no duplicate check of its own, since TOML forbids defining a key twice and the parser
// reports that. Keys that differ only in case still meet in one flat key.
void flattenToml(const toml::table& table, const std::string& prefix, ConfigValues& out) {
  for (const auto& [key, node] : table) {
    std::string fullKey = joinKey(prefix, key.str());
    if (const toml::table* nested = node.as_table())
      flattenToml(*nested, fullKey, out);
    else if (auto text = tomlScalarText(node))
      out[fullKey] = *text;
  }
}

Result<ConfigValues> parseToml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    ConfigValues values;
    flattenToml(table, "", values);
    return values;
  } catch (const toml::parse_error& e) {
    // Unlike the YAML library, this one counts lines from one, so the number is used as it is.
    return fail(fmt::format("line {}: {}", e.source().begin.line, e.description()));
  }
}

// ---- INI

struct IniState {
  ConfigValues values;
  // Flat keys met so far; it tells the first value of a key from one that has to be appended.
  std::set<std::string> seen;
};

// Called by the library for each entry, with an empty section name for entries ahead of the first
// section header. Returning non-zero tells the library that the entry was accepted.
int onIniEntry(void* user, const char* section, const char* name, const char* value) {
  auto& state = *static_cast<IniState*>(user);
  std::string key = section[0] == '\0' ? os::asciiLower(name) : os::asciiLower(section) + "." + os::asciiLower(name);
  // The library also reports an indented continuation line as a further call with the same name,
  // so repeats are joined by line breaks instead of replaced: a=1 followed by a=2 gives "1\n2".
  if (state.seen.insert(key).second)
    state.values[key] = value;
  else
    state.values[key] += std::string("\n") + value;
  return 1;
}

Result<ConfigValues> parseIni(std::string_view text) {
  // The library reads into a fixed line buffer and would split a longer line
  // in two; refuse such a file rather than read something it does not say.
  const size_t longestLine = static_cast<size_t>(ini_max_line) - 3;
  size_t lineNumber = 1;
  // The <= lets the loop look at a last line without a line break. For "a\nb" the starts are 0 and
  // 2; the next would be 4, past the size of 3, which ends the loop.
  for (size_t start = 0; start <= text.size(); ++lineNumber) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > longestLine) return fail(fmt::format("line {}: longer than {} bytes", lineNumber, longestLine));
    start = end + 1;
  }
  // The text is handed over below as a C string, which would end at the first NUL and silently
  // lose the rest.
  if (text.find('\0') != std::string_view::npos) return fail("the text holds a NUL byte");

  IniState state;
  int errorLine = ini_parse_string(std::string(text).c_str(), onIniEntry, &state);
  if (errorLine != 0) return fail(fmt::format("line {}: not a section, a comment or name=value", errorLine));
  // A member of a local variable is not moved implicitly on return, so without std::move the whole
  // map would be copied.
  return std::move(state.values);
}

// ---- Java properties

// Splits properties text into logical lines: continuations are joined (the
// backslash, the line break and the next line's leading blanks dropped),
// comment and blank lines are left out. Escapes stay in place.
std::vector<std::string> propertiesLogicalLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  bool continuing = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view natural = text.substr(pos, end - pos);
    // "\r\n" counts as one break; a lone '\r' or '\n' also ends a line. At the end of the text the
    // substr is empty and pos lands one past the size, which ends the loop.
    pos = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);

    size_t first = 0;
    while (first < natural.size() && isBlank(natural[first])) ++first;
    natural.remove_prefix(first);
    // Comments and blank lines are recognised only at the start of a logical line. After a
    // continuation, a leading '#' is part of the value, and a blank line simply ends the logical
    // line.
    if (!continuing) {
      if (natural.empty() || natural.front() == '#' || natural.front() == '!') continue;
    }
    // Backslashes pair up as escaped backslashes, so only an odd count leaves one to continue the
    // line. Two at the end stay as an escaped backslash; of three, the last is removed and the
    // line runs on.
    size_t trailingBackslashes = 0;
    while (trailingBackslashes < natural.size() && natural[natural.size() - 1 - trailingBackslashes] == '\\')
      ++trailingBackslashes;
    continuing = trailingBackslashes % 2 == 1;
    if (continuing) natural.remove_suffix(1);
    current += natural;
    if (!continuing) {
      lines.push_back(std::move(current));
      current.clear();
    }
  }
  // The text ended right after a continuation backslash; what was gathered so far still counts as
  // a line.
  if (continuing) lines.push_back(std::move(current));
  return lines;
}

Result<std::string> unescapeProperties(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      if (text[i] != '\\') out += text[i];
      continue;
    }
    char escaped = text[++i];
    switch (escaped) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        auto code = hexQuad(text, i + 1);
        if (!code) return fail(fmt::format("malformed \\uxxxx escape in \"{}\"", text));
        appendUtf8(out, *code);
        // Moves to the last hex digit; the loop's own ++i then steps past it.
        i += 4;
        break;
      }
      default:
        out += escaped;
    }
  }
  return out;
}

Result<ConfigValues> parseProperties(std::string_view text) {
  ConfigValues values;
  for (const std::string& line : propertiesLogicalLines(text)) {
    // The line is split while its escapes are still in place, so an escaped separator does not end
    // the key: a\=b=c gives the key "a=b" and the value "c". Unescaping first would lose that
    // difference.
    size_t keyEnd = 0;
    while (keyEnd < line.size()) {
      char c = line[keyEnd];
      if (c == '\\') {
        keyEnd += 2;
        continue;
      }
      if (c == '=' || c == ':' || isBlank(c)) break;
      ++keyEnd;
    }
    // Skipping an escape moves two characters at once and may step past the end of the line.
    keyEnd = std::min(keyEnd, line.size());
    size_t valueStart = keyEnd;
    while (valueStart < line.size() && isBlank(line[valueStart])) ++valueStart;
    // At most one separator is taken, with blanks allowed on both sides. "a b" and "a = b" both
    // give "b", "a==b" gives "=b", and a key alone gets an empty value. Trailing blanks of the
    // value are kept.
    if (valueStart < line.size() && (line[valueStart] == '=' || line[valueStart] == ':')) ++valueStart;
    while (valueStart < line.size() && isBlank(line[valueStart])) ++valueStart;

    auto key = unescapeProperties(std::string_view(line).substr(0, keyEnd));
    if (!key) return fail(key.error());
    auto value = unescapeProperties(std::string_view(line).substr(valueStart));
    if (!value) return fail(value.error());
    values[os::asciiLower(*key)] = std::move(*value);
  }
  return values;
}

// ---- dotenv

class DotenvReader {
 public:
  // Stores only a view, so the text must outlive the reader. One reader serves one read(), since
  // pos_ and line_ are never reset.
  explicit DotenvReader(std::string_view text) : text_(text) {}

  Result<ConfigValues> read() {
    ConfigValues values;
    while (pos_ < text_.size()) {
      // Remembered because a quoted value may span lines and move line_ on; errors about this
      // entry should name the line it starts on.
      size_t lineNumber = line_;
      std::string_view line = restOfLine();
      std::string_view content = trimmed(line);
      if (content.empty() || content.front() == '#') {
        skipLine();
        continue;
      }
      // content remains a view into the same buffer as line, so the distance between their data
      // pointers is a valid offset. In "  export A=1", trimming skips 2 characters and the prefix
      // 7, '=' is at 1 within "A=1", and pos_ advances by 2 + 7 + 1 + 1 = 11, onto the "1".
      if (content.substr(0, 7) == "export " || content.substr(0, 7) == "export\t") content = trimmed(content.substr(7));
      size_t equals = content.find('=');
      if (equals == std::string_view::npos)
        return fail(fmt::format("line {}: \"{}\" is not KEY=VALUE", lineNumber, content));
      std::string_view key = trimmed(content.substr(0, equals));
      if (key.empty() || key.find_first_of(" \t") != std::string_view::npos)
        return fail(fmt::format("line {}: \"{}\" is not a variable name", lineNumber, key));
      // Continue reading from just after '=', as a quoted value may run on.
      pos_ += static_cast<size_t>(content.data() + equals + 1 - line.data());
      auto value = readValue(lineNumber);
      if (!value) return fail(value.error());
      values[os::asciiLower(key)] = std::move(*value);
    }
    return values;
  }

 private:
  // Only looks ahead: pos_ stays put, and the view excludes the line break.
  std::string_view restOfLine() const {
    size_t end = text_.find('\n', pos_);
    return text_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
  }

  // Every change of pos_ over a line break has to raise line_ too, or later messages name the
  // wrong line.
  void skipLine() {
    pos_ += restOfLine().size();
    if (pos_ < text_.size()) {
      ++pos_;
      ++line_;
    }
  }

  // On success pos_ is at the start of the next line or at the end of the text, which is where
  // read() expects to begin its next round.
  Result<std::string> readValue(size_t lineNumber) {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
      auto value = readQuoted(lineNumber);
      if (!value) return value;
      std::string_view rest = trimmed(restOfLine());
      if (!rest.empty() && rest.front() != '#')
        return fail(fmt::format("line {}: unexpected \"{}\" after the closing quote", line_, rest));
      skipLine();
      return value;
    }
    std::string_view rest = restOfLine();
    for (size_t i = 0; i < rest.size(); ++i) {
      // A '#' starts a comment only at the start of the value or after a blank, so "a#b" is kept
      // whole while "a #b" gives "a". Unquoted text gets no escape handling.
      if (rest[i] == '#' && (i == 0 || isBlank(rest[i - 1]))) {
        rest = rest.substr(0, i);
        break;
      }
    }
    skipLine();
    return std::string(trimmed(rest));
  }

  // Expects pos_ on the opening quote and leaves it just after the closing one. Line breaks inside
  // the quotes belong to the value. Single quotes take everything literally, so '\n' stays two
  // characters.
  Result<std::string> readQuoted(size_t lineNumber) {
    char quote = text_[pos_++];
    std::string value;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == quote) return value;
      if (c == '\n') ++line_;
      if (c == '\\' && quote == '"' && pos_ < text_.size()) {
        char escaped = text_[pos_++];
        if (auto plain = commonEscape(escaped)) {
          value += *plain;
        } else if (escaped == '$') {
          value += escaped;
        } else {
          // Unknown escapes keep their backslash, so "\d" survives unchanged. A backslash before a
          // line break keeps both characters, and the break must be counted here because the check
          // above saw only the backslash.
          value += '\\';
          value += escaped;
          if (escaped == '\n') ++line_;
        }
        continue;
      }
      value += c;
    }
    return fail(fmt::format("line {}: unclosed {} quote", lineNumber, quote == '"' ? "double" : "single"));
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

// ---- HCL

class HclReader {
 public:
  // Recursive descent over tokens made on demand by next(), without pushing any back: a function
  // that needs a token already read by its caller gets it as an argument. The text must outlive
  // the reader.
  explicit HclReader(std::string_view text) : text_(text) {}

  Result<ConfigValues> read() {
    ConfigValues values;
    if (auto body = readBody("", values, EndsWith::endOfText); !body) return fail(body.error());
    return values;
  }

 private:
  enum class Kind { identifier, string, number, equals, openBrace, closeBrace, openBracket, closeBracket, comma, end };
  enum class EndsWith { endOfText, closeBrace };

  struct Token {
    Kind kind;
    std::string text;
    // For strings and heredocs this is the line they start on.
    size_t line;
  };

  // Blocks, objects and lists are read by recursion; bounding their depth
  // keeps a garbled file from exhausting the stack.
  static constexpr size_t maxNesting = 1000;

  class Nesting {
   public:
    // Raises the shared counter and keeps a reference to it; the destructor lowers it on every
    // return, errors included. Copying is deleted because a second destructor would lower the
    // count twice.
    explicit Nesting(size_t& depth) : depth_(++depth) {}
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    bool tooDeep() const { return depth_ > maxNesting; }

   private:
    size_t& depth_;
  };

  Status failTooDeep() const {
    return fail(fmt::format("line {}: blocks, objects and lists nested more than {} deep", line_, maxNesting));
  }

  // Items until the end of the text or, inside a block or object, the closing
  // brace (which is consumed).
  Status readBody(const std::string& prefix, ConfigValues& out, EndsWith ending) {
    // Bodies and lists share depth_, so the limit covers any mix of them. The top-level body
    // counts as one level.
    Nesting nesting(depth_);
    if (nesting.tooDeep()) return failTooDeep();
    while (true) {
      auto token = next();
      if (!token) return fail(token.error());
      if (token->kind == Kind::end) {
        if (ending == EndsWith::closeBrace) return fail(fmt::format("line {}: unclosed brace", token->line));
        return {};
      }
      if (token->kind == Kind::closeBrace) {
        if (ending == EndsWith::closeBrace) return {};
        return fail(fmt::format("line {}: unexpected \"}}\"", token->line));
      }
      // Commas between items are skipped, and line breaks are not tokens at all, so object entries
      // may be separated by either.
      if (token->kind == Kind::comma) continue;
      if (auto item = readItem(*token, prefix, out); !item) return item;
    }
  }

  // One attribute "key = value" or block "name [labels...] { ... }", given
  // its first token.
  Status readItem(const Token& first, const std::string& prefix, ConfigValues& out) {
    if (first.kind != Kind::identifier && first.kind != Kind::string)
      return fail(fmt::format("line {}: expected a key, found {}", first.line, describe(first)));
    std::string key = joinKey(prefix, first.text);
    bool labelled = false;
    // Each name before the brace becomes another key part: server "Web" { port = 80 } stores "80"
    // under server.web.port. Two blocks with the same names therefore merge into the same keys.
    while (true) {
      auto token = next();
      if (!token) return fail(token.error());
      if (token->kind == Kind::equals) {
        if (labelled) return fail(fmt::format("line {}: a labelled block needs a body", token->line));
        return readValue(key, out);
      }
      if (token->kind == Kind::openBrace) return readBody(key, out, EndsWith::closeBrace);
      if (token->kind != Kind::identifier && token->kind != Kind::string)
        return fail(fmt::format("line {}: expected \"=\" or \"{{\" after \"{}\", found {}", token->line, first.text,
                                describe(*token)));
      key = joinKey(key, token->text);
      labelled = true;
    }
  }

  Status readValue(const std::string& key, ConfigValues& out) {
    auto token = next();
    if (!token) return fail(token.error());
    return readValueFrom(*token, key, &out);
  }

  // A value starting at `token`; stored under `key` when `out` is given
  // (list elements are checked but not stored).
  Status readValueFrom(const Token& token, const std::string& key, ConfigValues* out) {
    switch (token.kind) {
      case Kind::string:
      case Kind::number:
        if (out) (*out)[key] = token.text;
        return {};
      case Kind::identifier:
        if (token.text == "true" || token.text == "false") {
          if (out) (*out)[key] = token.text;
          return {};
        }
        // A null writes nothing, so it does not clear a value stored earlier under the same key.
        // Other bare words, such as references to variables, are refused.
        if (token.text == "null") return {};
        return fail(fmt::format("line {}: \"{}\" is not a value", token.line, token.text));
      case Kind::openBrace: {
        // An object inside a list still has to be well formed, so it is read in full into a map
        // that is then thrown away.
        ConfigValues ignored;
        return readBody(key, out ? *out : ignored, EndsWith::closeBrace);
      }
      case Kind::openBracket:
        return readList();
      default:
        return fail(fmt::format("line {}: expected a value, found {}", token.line, describe(token)));
    }
  }

  Status readList() {
    Nesting nesting(depth_);
    if (nesting.tooDeep()) return failTooDeep();
    while (true) {
      auto token = next();
      if (!token) return fail(token.error());
      // Checked before each element, which permits both an empty list and a trailing comma, as in
      // [1, 2,].
      if (token->kind == Kind::closeBracket) return {};
      if (auto element = readValueFrom(*token, "", nullptr); !element) return element;
      auto after = next();
      if (!after) return fail(after.error());
      if (after->kind == Kind::closeBracket) return {};
      if (after->kind != Kind::comma)
        return fail(fmt::format("line {}: expected \",\" or \"]\" in a list, found {}", after->line, describe(*after)));
    }
  }

  static std::string describe(const Token& token) {
    switch (token.kind) {
      case Kind::end:
        return "the end of the text";
      case Kind::string:
        return fmt::format("string \"{}\"", token.text);
      default:
        return fmt::format("\"{}\"", token.text);
    }
  }

  // ---- tokens

  Status skipBlanksAndComments() {
    // Line comments stop in front of their '\n', so that the branch above counts it on the next
    // round.
    while (pos_ < text_.size()) {
      char c = text_[pos_];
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
    if (auto skipped = skipBlanksAndComments(); !skipped) return fail(skipped.error());
    // Tests for equality, so the readers below must never leave pos_ beyond the end of the text.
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
    // Signs and a leading dot are sent to readNumber too, so that ".5" is reported as a bad number
    // rather than as an unexpected character.
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') return readNumber();
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = pos_;
      // Dots and dashes belong to the identifier, so a.b = 1 is one token and yields the same flat
      // key as b nested in a.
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
      // A quoted string must close on its own line; only heredocs span several.
      if (c == '\n') break;
      if (c == '$' && pos_ < text_.size() && text_[pos_] == '{') {
        // An interpolation is kept as written; it may hold quotes of its own.
        size_t depth = 0;
        value += c;
        // The first character read is the '{' just seen, so depth is at least 1 before any '}'
        // lowers it. In "${f("x")}" the inner quotes are copied, not taken as the end. If the line
        // ends first, the outer loop meets the '\n' and reports an unclosed string.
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
        auto code = hexQuad(text_, pos_);
        if (!code) return fail(fmt::format("line {}: malformed \\u escape", line_));
        appendUtf8(value, *code);
        pos_ += 4;
      } else {
        return fail(fmt::format("line {}: unknown escape \\{}", line_, escaped));
      }
    }
    return fail(fmt::format("line {}: unclosed string", startLine));
  }

  // "<<EOF" up to a line that is exactly "EOF"; with "<<-EOF" the closing
  // line may be indented.
  Result<Token> readHeredoc() {
    // The result is an ordinary string token, but its lines are taken literally, without escapes.
    // "<<EOF", "a", "b", "EOF" on four lines gives "a\nb\n".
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
      // Capped because a last line without a break would put pos_ one past the end, where next()
      // would miss the end of the text.
      pos_ = std::min(end + 1, text_.size());
      ++line_;
      // A separate view is trimmed for the comparison, so content lines keep their indentation and
      // '\r', even with "<<-".
      std::string_view candidate = line;
      if (!candidate.empty() && candidate.back() == '\r') candidate.remove_suffix(1);
      if (indented) candidate = trimmed(candidate);
      if (candidate == marker) {
        // line_ was raised for a break that a closing line at the very end of the text does not
        // have.
        if (end == text_.size()) --line_;
        return Token{Kind::string, std::move(value), startLine};
      }
      value += line;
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
      // A sign continues the number only right after an e, so "1e-5" is one token while "1-2"
      // stops before the dash. Looking at pos_ - 1 is fine, as the first character has already
      // been taken.
      bool exponentSign = (c == '-' || c == '+') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E');
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && !exponentSign) break;
      ++pos_;
    }
    std::string number(text_.substr(start, pos_ - start));
    if (!isNumberLiteral(number)) return fail(fmt::format("line {}: \"{}\" is not a number", line_, number));
    // The literal is stored as written, so 0x1F stays "0x1F".
    return Token{Kind::number, std::move(number), line_};
  }

  // [-+]? ( 0[xX] hex+ | digit+ ( . digit+ )? ( [eE] [-+]? digit+ )? )
  static bool isNumberLiteral(std::string_view text) {
    // Both helpers eat from the front of text, and the literal is valid only if nothing remains.
    // "1.5e-3" goes as 1, ., 5, e, -, 3 and ends empty; "12ab" leaves "ab", and "1." fails for
    // lack of digits after the dot.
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
    // Needs a character after the x. A bare "0x" takes the decimal path, where the leftover "x"
    // makes it fail.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      text.remove_prefix(2);
      return digits(isxdigit) && text.empty();
    }
    if (!digits(isdigit)) return false;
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
  size_t depth_ = 0;
};

}  // namespace

std::optional<ConfigFormat> formatForExtension(std::string_view ext) {
  // Compared exactly, so the extension must come without its dot and in lower case; ".yaml" or
  // "YAML" finds nothing.
  static const std::pair<std::string_view, ConfigFormat> formats[] = {
      {"yaml", ConfigFormat::yaml},        {"yml", ConfigFormat::yaml},        {"json", ConfigFormat::json},
      {"toml", ConfigFormat::toml},        {"ini", ConfigFormat::ini},         {"properties", ConfigFormat::properties},
      {"props", ConfigFormat::properties}, {"prop", ConfigFormat::properties}, {"dotenv", ConfigFormat::dotenv},
      {"env", ConfigFormat::dotenv},       {"hcl", ConfigFormat::hcl},         {"tfvars", ConfigFormat::hcl},
  };
  for (const auto& [name, format] : formats)
    if (name == ext) return format;
  return std::nullopt;
}

Result<ConfigValues> parseConfig(std::string_view text, ConfigFormat format) {
  switch (format) {
    case ConfigFormat::yaml:
      return parseYaml(text);
    case ConfigFormat::json:
      return parseJson(text);
    case ConfigFormat::toml:
      return parseToml(text);
    case ConfigFormat::ini:
      return parseIni(text);
    case ConfigFormat::properties:
      return parseProperties(text);
    case ConfigFormat::dotenv:
      return DotenvReader(text).read();
    case ConfigFormat::hcl:
      return HclReader(text).read();
  }
  // Reached only when format holds a value that none of the cases names.
  return fail("unknown configuration format");
}

}  // namespace ze::cli

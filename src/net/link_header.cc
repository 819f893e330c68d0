#include "net/link_header.h"

#include "os/text/ascii_case.h"

#include <algorithm>
#include <cstddef>

namespace ze::net {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A relation parameter may list several types separated by blanks
// (rel="next last").
bool listsRelationType(std::string_view types, std::string_view wanted) {
  std::size_t pos = 0;
  while (pos < types.size()) {
    while (pos < types.size() && isBlank(types[pos])) ++pos;
    std::size_t end = pos;
    while (end < types.size() && !isBlank(types[end])) ++end;
    if (end > pos && os::equalIgnoringAsciiCase(types.substr(pos, end - pos), wanted)) return true;
    pos = end;
  }
  return false;
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  bool consume(char c) {
    if (atEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  void skipBlanks() {
    while (!atEnd() && isBlank(text_[pos_])) ++pos_;
  }

  void skipBlanksAndCommas() {
    while (!atEnd() && (isBlank(text_[pos_]) || text_[pos_] == ',')) ++pos_;
  }

  // Everything up to (not including) the first of `stops`, or to the end.
  std::string_view takeUntilAny(std::string_view stops) {
    std::size_t end = text_.find_first_of(stops, pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view taken = text_.substr(pos_, end - pos_);
    pos_ = end;
    return taken;
  }

  // The rest of a quoted string whose opening quote is already consumed,
  // with backslash escapes undone; nothing if the closing quote is missing.
  std::optional<std::string> takeQuotedRest() {
    std::string value;
    while (!atEnd()) {
      char c = text_[pos_++];
      if (c == '"') return value;
      if (c == '\\' && !atEnd()) c = text_[pos_++];
      value += c;
    }
    return std::nullopt;
  }

  // Moves past the comma that ends the current link, ignoring commas inside
  // a target or a quoted string.
  void skipPastLink() {
    bool inTarget = false;
    bool inQuotes = false;
    while (!atEnd()) {
      char c = text_[pos_++];
      if (inQuotes) {
        if (c == '\\' && !atEnd())
          ++pos_;
        else if (c == '"')
          inQuotes = false;
      } else if (inTarget) {
        inTarget = c != '>';
      } else if (c == '"') {
        inQuotes = true;
      } else if (c == '<') {
        inTarget = true;
      } else if (c == ',') {
        return;
      }
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Link {
  std::string Target;
  bool IsNext = false;
};

// link-value = "<" URI-Reference ">" *( OWS ";" OWS link-param ). Nothing
// when the link is malformed; the cursor is then somewhere inside it.
std::optional<Link> parseLink(Cursor& in) {
  if (!in.consume('<')) return std::nullopt;
  Link link{std::string(in.takeUntilAny(">")), false};
  if (!in.consume('>')) return std::nullopt;
  bool relSeen = false;
  for (;;) {
    in.skipBlanks();
    if (in.atEnd() || in.peek() == ',') return link;
    if (!in.consume(';')) return std::nullopt;
    in.skipBlanks();
    std::string_view name = in.takeUntilAny("=;, \t");
    in.skipBlanks();
    std::string value;
    if (in.consume('=')) {
      in.skipBlanks();
      if (in.consume('"')) {
        std::optional<std::string> quoted = in.takeQuotedRest();
        if (!quoted) return std::nullopt;
        value = std::move(*quoted);
      } else {
        value = in.takeUntilAny(";, \t");
      }
    }
    // Later "rel" parameters of the same link are to be ignored.
    if (!relSeen && os::equalIgnoringAsciiCase(name, "rel")) {
      relSeen = true;
      link.IsNext = listsRelationType(value, "next");
    }
  }
}

}  // namespace

std::optional<std::string> nextLink(std::string_view linkHeaderValue) {
  Cursor in(linkHeaderValue);
  for (;;) {
    in.skipBlanksAndCommas();
    if (in.atEnd()) return std::nullopt;
    std::optional<Link> link = parseLink(in);
    if (!link) {
      in.skipPastLink();
      continue;
    }
    if (link->IsNext) return std::move(link->Target);
  }
}

}  // namespace ze::net

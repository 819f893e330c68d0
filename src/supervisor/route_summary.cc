#include "supervisor/route_summary.h"

#include "os/text/printable.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>

namespace ze::supervisor {

namespace {

// The blanks of a Caddyfile line, as the format reads them.
constexpr std::string_view blanks = " \t\r\n\v\f";
constexpr int maxPort = 65535;

// The words of one line. The file is someone else's: a line is scanned
// once, from left to right, whatever its length.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  for (size_t at = line.find_first_not_of(blanks); at != std::string_view::npos;
       at = line.find_first_not_of(blanks, at)) {
    size_t end = std::min(line.find_first_of(blanks, at), line.size());
    found.push_back(line.substr(at, end - at));
    at = end;
  }
  return found;
}

// A port as the file writes it; nothing else is one.
std::optional<std::string_view> port(std::string_view text) {
  int number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digitsOnly || ec != std::errc() || end != text.data() + text.size() || number > maxPort) return std::nullopt;
  return text;
}

// What opens a block, ":8080 {" or "@auth {": the text before the brace,
// which may stand apart from it or not.
std::optional<std::string_view> blockOpening(const std::vector<std::string_view>& line) {
  if (line.size() == 2 && line[1] == "{") return line[0];
  if (line.size() == 1 && line[0].size() > 1 && line[0].ends_with('{')) return line[0].substr(0, line[0].size() - 1);
  return std::nullopt;
}

// The name of a named matcher, "@auth" (from "@auth {" or "reverse_proxy @auth ...").
std::optional<std::string_view> matcherName(std::string_view text) {
  if (text.size() < 2 || text[0] != '@') return std::nullopt;
  return text.substr(1);
}

// The port of an upstream, "localhost:46000", "[::1]:46000" or ":46000".
std::optional<std::string_view> upstreamPort(std::string_view upstream) {
  size_t colon = upstream.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return port(upstream.substr(colon + 1));
}

// The request path of "path /auth*": the prefix without its one wildcard.
std::string_view pathPrefix(std::string_view pattern) {
  if (pattern.size() > 1 && pattern.ends_with('*')) pattern.remove_suffix(1);
  return pattern;
}

class RouteReader {
 public:
  void read(std::string_view text) {
    auto line = words(text);
    if (line.empty()) return;
    if (auto opening = blockOpening(line)) {
      if (opening->starts_with(':')) {
        if (auto site = port(opening->substr(1))) sitePort_ = std::string(*site);
      } else if (auto name = matcherName(*opening)) {
        openMatcher_ = std::string(*name);
      }
    } else if (line.size() == 2 && line[0] == "path" && !openMatcher_.empty()) {
      paths_[openMatcher_] = std::string(pathPrefix(line[1]));
    } else if (line.size() == 3 && line[0] == "reverse_proxy") {
      readProxy(line[1], line[2]);
    }
  }

  std::vector<std::string> lines() && { return std::move(lines_); }
  std::optional<int> firstPort() const { return firstPort_; }

 private:
  void readProxy(std::string_view matcher, std::string_view upstream) {
    auto name = matcherName(matcher);
    auto target = upstreamPort(upstream);
    if (!name || !target) return;
    auto named = paths_.find(*name);
    std::string route = named != paths_.end() ? named->second : fmt::format("/{}", *name);
    // The path comes from a file anyone could have written: it reaches the
    // terminal only escaped.
    lines_.push_back(os::printable(fmt::format("http://localhost:{}{} -> :{}", sitePort_, route, *target)));
    if (!firstPort_) firstPort_ = std::stoi(sitePort_);
  }

  std::string sitePort_ = "80";
  std::map<std::string, std::string, std::less<>> paths_;  // matcher name -> path
  std::string openMatcher_;
  std::vector<std::string> lines_;
  std::optional<int> firstPort_;
};

RouteReader readRoutes(std::string_view caddyfile) {
  RouteReader reader;
  while (!caddyfile.empty()) {
    size_t end = std::min(caddyfile.find('\n'), caddyfile.size());
    reader.read(caddyfile.substr(0, end));
    caddyfile.remove_prefix(std::min(end + 1, caddyfile.size()));
  }
  return reader;
}

}  // namespace

std::vector<std::string> routeLines(std::string_view caddyfile) { return readRoutes(caddyfile).lines(); }

std::optional<int> firstRoutePort(std::string_view caddyfile) { return readRoutes(caddyfile).firstPort(); }

}  // namespace ze::supervisor

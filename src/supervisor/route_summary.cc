#include "supervisor/route_summary.h"

#include <fmt/format.h>

#include <map>
#include <regex>
#include <sstream>

namespace ze::supervisor {

std::vector<std::string> routeLines(std::string_view caddyfile) {
  static const std::regex site(R"(^\s*:(\d+)\s*\{\s*$)");
  static const std::regex matcher(R"(^\s*@(\S+)\s*\{\s*$)");
  static const std::regex path(R"(^\s*path\s+(\S+?)\*?\s*$)");
  static const std::regex proxy(R"(^\s*reverse_proxy\s+@(\S+)\s+\S*?:(\d+)\s*$)");
  std::string sitePort = "80";
  std::map<std::string, std::string> paths;  // matcher name -> path
  std::string openMatcher;
  std::vector<std::string> lines;
  std::istringstream text{std::string(caddyfile)};
  for (std::string line; std::getline(text, line);) {
    std::smatch match;
    if (std::regex_match(line, match, site)) {
      sitePort = match[1];
    } else if (std::regex_match(line, match, matcher)) {
      openMatcher = match[1];
    } else if (!openMatcher.empty() && std::regex_match(line, match, path)) {
      paths[openMatcher] = match[1];
    } else if (std::regex_match(line, match, proxy)) {
      auto named = paths.find(match[1]);
      std::string route = named != paths.end() ? named->second : "/" + std::string(match[1]);
      lines.push_back(fmt::format("http://localhost:{}{} -> :{}", sitePort, route, std::string(match[2])));
    }
  }
  return lines;
}

}  // namespace ze::supervisor

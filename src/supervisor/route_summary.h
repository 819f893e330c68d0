// The routes of the proxy file that `localbuild` writes (bin/Caddyfile), as
// one line each for the person who runs the services:
// "http://localhost:8080/auth -> :46000". The file is read as plain words,
// line by line: what is not a route is passed over, and a route's text is
// escaped, since anyone may have written the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ze::supervisor {

// The routes of proxy file text `caddyfile`, in the order it names them.
std::vector<std::string> routeLines(std::string_view caddyfile);
// The port of the site that serves the first route: where the proxy is
// asked whether it runs.
std::optional<int> firstRoutePort(std::string_view caddyfile);

}  // namespace ze::supervisor

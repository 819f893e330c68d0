// `ze-local dashboard [--listen ADDR:PORT] [--open]`: serves a page that
// shows the services of the workspace's running localrun and restarts,
// stops and starts them (dashboard/dashboard_server.h). It ends when that
// localrun ends, or on SIGINT or SIGTERM, with status 0; with no localrun
// it tells so, as `status` does, with status 1. Once the flags and the
// localrun are checked, the process becomes the server program,
// ze-local-dashboard (src/dashboard_main.cc), so that only this command
// loads the HTTP server's libraries.
#pragma once

#include "os/error.h"

#include <string>
#include <string_view>

namespace ze::cli {

inline constexpr std::string_view defaultDashboardListen = "127.0.0.1:45999";

struct DashboardFlags {
  std::string Listen = std::string(defaultDashboardListen);
  bool Open = false;
};

struct ListenAddress {
  std::string Host;  // without brackets: "::1"
  int Port = 0;
};

// "127.0.0.1:45999", "[::1]:8000" or "localhost:8000".
Result<ListenAddress> parseListenAddress(std::string_view text);

int runDashboard(const DashboardFlags& flags);

}  // namespace ze::cli

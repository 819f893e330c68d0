// ze-local-dashboard: the server of `ze-local dashboard`, a program of its
// own so that the HTTP server library, and the TLS and compression
// libraries it loads, cost the tool's other commands nothing at each start.
// `ze-local dashboard` checks its flags and the workspace's localrun, then
// becomes this program:
//
//   ze-local-dashboard WORKSPACE HOST PORT [--open]
#include "dashboard/access_guard.h"
#include "dashboard/browser_opener.h"
#include "dashboard/dashboard_server.h"
#include "os/console.h"
#include "os/logger.h"
#include "os/termination_signals.h"
#include "os/text/printable.h"

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <string_view>

namespace {

int reportError(const ze::Error& error) {
  ze::os::console::writeErr(fmt::format("Error: {}\n", ze::os::printable(error.message())));
  return 1;
}

int serve(const ze::dashboard::DashboardOptions& options, bool open) {
  using namespace ze;
  // Blocked before the server's threads start, so that they inherit the mask.
  auto signals = os::TerminationSignals::create();
  if (!signals) return reportError(signals.error());
  if (!dashboard::isLoopbackHost(options.Host))
    os::logger::logf("Warning: the dashboard listens on {}, which other machines may reach; only the token guards it",
                     os::printable(options.Host));
  auto server = dashboard::DashboardServer::create(options);
  if (!server) return reportError(server.error());
  os::console::writeOut(fmt::format("Dashboard: {}\n", (*server)->url()));
  if (open) dashboard::openInBrowser((*server)->url());
  if (auto served = (*server)->run(signals->fd()); !served) return reportError(served.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view open = argc == 5 ? argv[4] : "";
  int port = 0;
  std::string_view portText = argc >= 4 ? argv[3] : "";
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if ((argc != 4 && argc != 5) || (argc == 5 && open != "--open") || error != std::errc() ||
      end != portText.data() + portText.size()) {
    ze::os::console::writeErr("ze-local-dashboard is started by `ze-local dashboard`; run that instead\n");
    return 2;
  }
  return serve({.Workspace = argv[1], .Host = argv[2], .Port = port}, argc == 5);
}

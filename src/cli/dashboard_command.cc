/*
 * Serves the dashboard for the localrun of the current workspace and blocks until the server's run
 * returns. runDashboard is one chain of steps, each ending the command with status 1 when it
 * fails: parse the address, ask the run for its status, find the workspace, take over the
 * termination signals, create the server, serve. The address is checked first, so a mistyped
 * --listen is reported without contacting the run.
 */
#include "cli/dashboard_command.h"

#include "cli/control_request.h"
#include "dashboard/access_guard.h"
#include "dashboard/dashboard_server.h"
#include "os/console.h"
#include "os/logger.h"
#include "os/process.h"
#include "os/program_lookup.h"
#include "os/termination_signals.h"
#include "os/text/printable.h"
#include "supervisor/workspace_locator.h"

#include <fmt/format.h>

#include <charconv>
#include <thread>

namespace ze::cli {

namespace {

constexpr std::string_view opener = "xdg-open";
constexpr auto statusPatience = std::chrono::seconds(10);

// xdg-open may wait for the browser it starts, so it runs aside.
void openInBrowser(const std::string& url) {
  // A missing opener is only logged: the dashboard works without a browser, and runDashboard has
  // already printed the address.
  if (!os::lookPath(opener)) {
    os::logger::logf("No {} on PATH; open the address above by hand", opener);
    return;
  }
  // The lambda holds its own copy of the URL, since the detached thread may outlive the caller's
  // string.
  std::thread([url] {
    if (auto ran = os::run({.Program = std::string(opener), .Args = {url}}); !ran)
      os::logger::logf("{} failed: {}", opener, ran.error().message());
  }).detach();
}

}  // namespace

Result<ListenAddress> parseListenAddress(std::string_view text) {
  // The last colon splits host from port, so "[::1]:8000" gives "[::1]" and "8000".
  size_t colon = text.rfind(':');
  auto invalid = [&] {
    return fail(fmt::format("invalid --listen \"{}\": use ADDRESS:PORT, like 127.0.0.1:45999", os::printable(text)));
  };
  if (colon == std::string_view::npos || colon == 0) return invalid();
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  // An IPv6 host must be bracketed. "::1" splits into ":" and "1", and the colon left in the host
  // gets it refused; "[]" is refused for being shorter than 3.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return invalid();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return invalid();
  }
  int port = 0;
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be digits that give 1 to 65535: "80x" stops before the end, "0" is out of
  // range.
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535)
    return invalid();
  return ListenAddress{.Host = std::string(host), .Port = port};
}

int runDashboard(const DashboardFlags& flags) {
  auto address = parseListenAddress(flags.Listen);
  if (!address) return reportControlError(address.error());
  // The answer itself is dropped; only its presence counts. askWorkspaceRun has printed the reason
  // by then, so this returns 1 without reporting again.
  if (!askWorkspaceRun({.Command = supervisor::ControlCommand::status, .Services = {}}, statusPatience)) return 1;
  auto workspace = supervisor::currentWorkspace();
  if (!workspace) return reportControlError(workspace.error());
  // Blocked before the server's threads start, so that they inherit the mask.
  auto signals = os::TerminationSignals::create();
  if (!signals) return reportControlError(signals.error());
  if (!dashboard::isLoopbackHost(address->Host))
    os::logger::logf("Warning: the dashboard listens on {}, which other machines may reach; only the token guards it",
                     os::printable(address->Host));
  auto server =
      dashboard::DashboardServer::create({.Workspace = *workspace, .Host = address->Host, .Port = address->Port});
  if (!server) return reportControlError(server.error());
  os::console::writeOut(fmt::format("Dashboard: {}\n", (*server)->url()));
  if (flags.Open) openInBrowser((*server)->url());
  // The signals object is a local of this function so that its descriptor stays open for as long
  // as run uses it.
  if (auto served = (*server)->run(signals->fd()); !served) return reportControlError(served.error());
  return 0;
}

}  // namespace ze::cli

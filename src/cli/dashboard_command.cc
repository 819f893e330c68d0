/*
 * Turns the dashboard command's flags into a checked address and then hands the process over to
 * the separate server program. Checks run from the cheapest on: the address is parsed, the
 * workspace's run is asked for its status, then the workspace and the server's path are found. A
 * failure at any step prints its reason and gives status 1 before the process is replaced.
 */
#include "cli/dashboard_command.h"

#include "cli/control_request.h"
#include "os/file_path.h"
#include "os/program_exec.h"
#include "os/text/printable.h"
#include "supervisor/workspace_locator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <vector>

namespace ze::cli {

namespace {

constexpr auto statusPatience = std::chrono::seconds(10);
constexpr std::string_view serverProgram = "ze-local-dashboard";
// Where the server program is, from the folder of ze-local itself: beside
// it (a build folder), or where the installation puts it.
constexpr std::array<std::string_view, 2> serverFolders = {"", ZE_INSTALLED_DASHBOARD_FOLDER};

Result<std::string> serverPath() {
  ZE_TRY_ASSIGN(std::string folder, os::ownExecutableFolder());
  std::vector<std::string> tried;
  for (std::string_view relative : serverFolders) {
    std::string path = os::cleanPath(os::joinPath(os::joinPath(folder, relative), serverProgram));
    if (::access(path.c_str(), X_OK) == 0) return path;
    tried.push_back(path);
  }
  return fail(fmt::format("the dashboard's server program is missing (looked for {}): reinstall ze-local",
                          fmt::join(tried, " and ")));
}

}  // namespace

// Splits at the last colon, so "[::1]:8000" gives the host "[::1]", stored as "::1", and port
// 8000.
Result<ListenAddress> parseListenAddress(std::string_view text) {
  size_t colon = text.rfind(':');
  auto invalid = [&] {
    return fail(fmt::format("invalid --listen \"{}\": use ADDRESS:PORT, like 127.0.0.1:45999", os::printable(text)));
  };
  if (colon == std::string_view::npos || colon == 0) return invalid();
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return invalid();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return invalid();
  }
  int port = 0;
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops quietly at the first non-digit, so "80x" is caught only by the end check; a
  // number too big for int sets error.
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535)
    return invalid();
  return ListenAddress{.Host = std::string(host), .Port = port};
}

int runDashboard(const DashboardFlags& flags) {
  auto address = parseListenAddress(flags.Listen);
  if (!address) return reportControlError(address.error());
  // The reply itself is not used, and the reason for a missing one is already printed.
  if (!askWorkspaceRun({.Command = supervisor::ControlCommand::status, .Services = {}}, statusPatience)) return 1;
  auto workspace = supervisor::currentWorkspace();
  if (!workspace) return reportControlError(workspace.error());
  auto server = serverPath();
  if (!server) return reportControlError(server.error());
  std::vector<std::string> args = {*workspace, address->Host, std::to_string(address->Port)};
  if (flags.Open) args.emplace_back("--open");
  // A successful exec does not return, so this line reports only its failure.
  return reportControlError(os::execProgram(*server, args));
}

}  // namespace ze::cli

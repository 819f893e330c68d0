/*
 * Probes the machine for what the build and the run need, and reports each finding as a
 * CheckResult whose Fix is filled when the check fails. The checks share no state and can run in
 * any order. The tool check starts each program found on PATH to read its version, the forge check
 * asks the server for its repository list, and the port check tries to bind each port. Text that
 * comes from programs, the environment or the server goes through os::printable before it is
 * stored, and the forge's texts lose their credentials first.
 */
#include "cli/doctor_checks.h"

#include "builder/forge_hints.h"
#include "builder/forge_setup.h"
#include "builder/redacted_url.h"
#include "builder/repository_client.h"
#include "os/process.h"
#include "os/program_lookup.h"
#include "os/read_file.h"
#include "os/text/printable.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace ze::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto versionPatience = std::chrono::seconds(5);
// Bounds what is kept from a program that prints without a newline. The loop tests it before each
// read of up to 1024 bytes, so the text can pass it by less than one buffer.
constexpr size_t maxVersionBytes = 4096;
constexpr int firstServicePort = 46000;
constexpr int proxyPort = 8080;
// How many service ports are checked when the folder of configs cannot be opened: 46000 to 46009.
constexpr int portsWithoutBin = 10;

struct Tool {
  std::string_view Name;
  std::vector<std::string> VersionArgs;
  std::string_view NeededFor;
};

// The array's size is written out: a new tool needs the 5 raised, and a removed one needs it
// lowered, or an empty Tool would be checked too. NeededFor ends the sentence of the fix, after
// "put its folder on PATH: ".
const std::array<Tool, 5> tools = {{
    {"git", {"--version"}, "localbuild clones every repository with it"},
    {"go", {"version"}, "the Go services are built with it"},
    {"flutter", {"--version"}, "the front end is built with it"},
    {"swagger2pdf", {"--version"}, "the API descriptions are rendered to PDF with it"},
    {"caddy", {"version"}, "it serves http://localhost:8080 from bin/Caddyfile"},
}};

// The first line the program prints on standard output, read for a few
// seconds at most; what it does after that is not waited for.
std::string firstLineOf(const std::string& program, const std::vector<std::string>& args) {
  auto child = os::spawn({.Program = program, .Args = args, .Output = os::Output::capture});
  // A program that cannot be started gives an empty text, which checkTool takes as "no version
  // known" and not as a failure.
  if (!child) return {};
  os::UniqueFd out = child->takeStdout();
  std::string text;
  auto deadline = Clock::now() + versionPatience;
  // Ends at the first newline, the size limit, the deadline, end of output or a read error. The
  // child is then killed before it is waited for, so a program that keeps running cannot hold up
  // the check.
  while (text.find('\n') == std::string::npos && text.size() < maxVersionBytes) {
    // The time left is worked out anew on each pass, so the 5 seconds cover all reads together. It
    // must be tested before poll, for which a negative timeout means waiting without end.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{.fd = out.get(), .events = POLLIN, .revents = 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) break;
    char buffer[1024];
    ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  (void)child->kill(SIGKILL);
  (void)child->wait();
  // Without a newline find gives npos, and substr then takes the whole text.
  return os::printable(text.substr(0, text.find('\n')));
}

CheckResult checkTool(const Tool& tool) {
  CheckResult result{.Name = std::string(tool.Name), .Ok = true, .Detail = {}};
  auto path = os::lookPath(tool.Name);
  if (!path) {
    result.Ok = false;
    result.Detail = fmt::format("{} is not on PATH", tool.Name);
    result.Fix = fmt::format("install {} and put its folder on PATH: {}", tool.Name, tool.NeededFor);
    return result;
  }
  // Being on PATH is what decides Ok; the version only adds to the detail and is left out when
  // empty.
  std::string version = firstLineOf(*path, tool.VersionArgs);
  result.Detail = fmt::format("{} at {}{}", tool.Name, os::printable(*path), version.empty() ? "" : ": " + version);
  return result;
}

// Whether something listens on 127.0.0.1:port. SO_REUSEADDR makes a bind
// fail only for a listening socket, not for connections that linger.
bool portHeld(int port) {
  os::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  int on = 1;
  ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
}

// The services' configs in bin/: every NAME.json but the tool's own files.
int serviceCount(const std::string& binFolder) {
  std::error_code error;
  int count = 0;
  // With an error code given, a folder that cannot be opened yields an empty loop instead of an
  // exception, and the return below then falls back to ten ports.
  for (const auto& entry : std::filesystem::directory_iterator(binFolder, error))
    if (entry.path().extension() == ".json" && entry.is_regular_file(error)) ++count;
  return error ? portsWithoutBin : count;
}

}  // namespace

std::vector<CheckResult> checkTools() {
  std::vector<CheckResult> results;
  results.reserve(tools.size());
  for (const Tool& tool : tools) results.push_back(checkTool(tool));
  return results;
}

CheckResult checkForge(const builder::ForgeAccount& forge) {
  // Ok starts false, so each early return reports a failure; only the last step sets it.
  CheckResult result{.Name = "forge", .Ok = false, .Detail = {}};
  if (forge.Server.empty()) {
    result.Detail = "no forge server is configured";
    result.Fix = "set \"server\" in ~/.ze-local.yaml (or the file given with --config) or ZE_LOCAL_SERVER";
    return result;
  }
  auto connection = builder::connectForge(forge);
  if (!connection) {
    result.Detail = os::printable(builder::redactCredentials(connection.error().message()));
    result.Fix = "correct that setting (ze-local config shows where each one comes from)";
    return result;
  }
  // This URL is kept as it is for the hint below; only shownURL, with credentials removed, goes
  // into the detail.
  std::string url = connection->listingURL(forge.Username);
  auto repos = builder::getRepositories(connection->Host, forge.Username, connection->Listing);
  std::string shownURL = os::printable(builder::redactCredentials(url));
  if (!repos) {
    result.Detail = fmt::format("{}: {}", shownURL, os::printable(builder::redactCredentials(repos.error().message())));
    auto hint = builder::listingHint(
        repos.error(),
        {.URL = url, .Username = forge.Username, .Server = forge.Server, .ServerSource = forge.ServerSource});
    // The hint is built from the raw URL and may quote it, so it is redacted after it is made.
    // When the error has no hint of its own, general advice takes its place.
    result.Fix = hint ? os::printable(builder::redactCredentials(*hint)) : "check the server and username settings";
    return result;
  }
  result.Ok = true;
  result.Detail = fmt::format("{} lists {} repositories (certificate verified, {})", shownURL, repos->size(),
                              connection->Token.empty() ? "no token" : "token accepted");
  return result;
}

CheckResult checkBinOnPath(const std::string& binFolder) {
  CheckResult result{.Name = "bin on PATH", .Ok = false, .Detail = {}};
  const char* path = std::getenv("PATH");
  std::string_view entries = path ? path : "";
  // Remembers a relative match while the search goes on, since a later absolute entry still makes
  // the check pass. With PATH "bin:/usr/bin:/work/bin" and /work as the current folder, the first
  // entry sets this and the third succeeds.
  bool relativeOnly = false;
  std::error_code error;
  while (true) {
    size_t colon = entries.find(':');
    std::string entry(entries.substr(0, colon));
    // Compares the folders themselves and not their spelling, so a link to bin/ or a trailing
    // slash matches as well. Entries that do not exist give an error and count as no match. An
    // empty entry is skipped.
    if (!entry.empty() && std::filesystem::equivalent(entry, binFolder, error)) {
      if (entry.starts_with('/')) {
        result.Ok = true;
        result.Detail = fmt::format("bin/ is on PATH as {}", os::printable(entry));
        return result;
      }
      relativeOnly = true;
    }
    // The last entry has no colon after it; leaving here also keeps npos + 1 out of remove_prefix.
    if (colon == std::string_view::npos) break;
    entries.remove_prefix(colon + 1);
  }
  result.Detail = relativeOnly ? "bin/ is on PATH only through a relative entry, which is never used"
                               : "bin/ is not on PATH, so localrun cannot find the services";
  result.Fix = "PATH=\"$PWD/bin:$PATH\" ze-local localrun";
  return result;
}

std::vector<CheckResult> checkPorts(const std::string& binFolder) {
  std::vector<int> ports;
  // At least one service port is checked, even when the folder holds no config. The proxy's port
  // must stay last in the list, as the range below relies on it.
  for (int i = 0; i < std::max(serviceCount(binFolder), 1); ++i) ports.push_back(firstServicePort + i);
  ports.push_back(proxyPort);
  std::vector<CheckResult> results;
  for (int port : ports) {
    if (!portHeld(port)) continue;
    results.push_back({.Name = fmt::format("port {}", port),
                       .Ok = false,
                       .Detail = fmt::format("port {} is in use", port),
                       .Fix = fmt::format("stop what listens there (ss -ltnp 'sport = :{}' names it)", port)});
  }
  if (results.empty()) {
    // The last service port is the one before the proxy's. Three configs give 46000, 46001, 46002,
    // 8080 and so "46000-46002"; one config gives two ports in all and just "46000".
    std::string range =
        ports.size() > 2 ? fmt::format("{}-{}", ports.front(), ports[ports.size() - 2]) : std::to_string(ports.front());
    results.push_back(
        {.Name = "ports", .Ok = true, .Detail = fmt::format("ports {} and {} are free", range, proxyPort)});
  }
  return results;
}

}  // namespace ze::cli

/*
 * Turns a bin/ folder into one Workspace value and answers questions about it. readWorkspace lists
 * the folder, hands each entry that has the program prefix to readProgram, which pulls in the
 * matching config and takes its port through portOf, then adds the proxy file and the front end
 * flag. The first failure ends the whole read, so a caller gets a complete Workspace or an error.
 * checkProgramNames and serviceOnPort work on that value alone and don't touch the disk.
 */
#include "export/workspace.h"

#include "json/reader.h"
#include "os/file_path.h"
#include "os/file_system.h"
#include "os/read_file.h"
#include "os/text/printable.h"

#include <sys/stat.h>

#include <cmath>
#include <regex>

namespace ze::exporter {

namespace {

constexpr std::string_view programPrefix = "ze-";
constexpr std::string_view configSuffix = ".json";
constexpr std::string_view caddyfileName = "Caddyfile";
constexpr std::string_view webName = "web";
constexpr std::size_t maxConfigBytes = std::size_t{64} << 20;
constexpr std::size_t maxCaddyfileBytes = std::size_t{16} << 20;
constexpr int maxPort = 65535;

// Uses lstat, so a symbolic link is described as itself and fails the callers' regular-file and
// folder tests. On nullopt, errno still holds lstat's reason, which readProgram relies on.
std::optional<struct stat> statNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

Result<int> portOf(const std::string& shownPath, const std::string& text) {
  auto document = json::parse(text);
  if (!document) return fail(Error::wrap(document.error(), "{}: {}", shownPath));
  const json::Value* port = document->find("port");
  if (port == nullptr)
    return fail(fmt::format("{} has no \"port\": bin/ holds only the configs of services, which have one", shownPath));
  // The floor test turns away 8080.5 and NaN, while 8080.0 passes. The range must be settled
  // before the cast below, since converting a double that doesn't fit an int is undefined.
  if (!port->isNumber() || port->asNumber() != std::floor(port->asNumber()) || port->asNumber() < 1 ||
      port->asNumber() > maxPort)
    return fail(fmt::format("{}: \"port\" is not a TCP port (1 to {})", shownPath, maxPort));
  return static_cast<int>(port->asNumber());
}

Result<Program> readProgram(const std::string& bin, const std::string& name) {
  const std::string path = os::joinPath(bin, name);
  auto st = statNoFollow(path);
  if (!st || !S_ISREG(st->st_mode))
    return fail(
        fmt::format("bin/{} is not a regular file: each ze- entry of bin/ must be a program", os::printable(name)));
  Program program;
  program.Name = name;
  program.Short = name.substr(programPrefix.size());
  const std::string configFile = program.Short + std::string(configSuffix);
  const std::string configPath = os::joinPath(bin, configFile);
  // Only ENOENT means a program without a config, which keeps its Port empty. Other lstat failures
  // go on to the read below. Nothing may run between the lstat and the errno test that could
  // change errno.
  if (!statNoFollow(configPath) && errno == ENOENT) return program;
  ZE_TRY_ASSIGN(program.Config, os::readFileBeneath(bin, configPath, maxConfigBytes));
  ZE_TRY_ASSIGN(program.Port, portOf("bin/" + os::printable(configFile), program.Config));
  program.ConfigFile = configFile;
  return program;
}

}  // namespace

Result<Workspace> readWorkspace(const std::string& bin) {
  auto binStat = statNoFollow(bin);
  if (!binStat || !S_ISDIR(binStat->st_mode))
    return fail(
        fmt::format("no bin/ folder in {}: run ze-local localbuild first", os::printable(os::cleanPath(bin + "/.."))));
  Workspace workspace;
  workspace.Bin = bin;
  ZE_TRY_ASSIGN(auto names, os::listFolder(bin));
  for (const std::string& name : names) {
    // A bare "ze-" is skipped, as its Short would be empty and its config would be ".json".
    if (!name.starts_with(programPrefix) || name.size() == programPrefix.size()) continue;
    ZE_TRY_ASSIGN(Program program, readProgram(bin, name));
    workspace.Programs.push_back(std::move(program));
  }
  if (workspace.Programs.empty()) return fail("no ze- programs in bin/: nothing to export");
  const std::string caddyfile = os::joinPath(bin, caddyfileName);
  if (!statNoFollow(caddyfile)) return fail("no bin/Caddyfile: run ze-local localbuild first");
  ZE_TRY_ASSIGN(workspace.Caddyfile, os::readFileBeneath(bin, caddyfile, maxCaddyfileBytes));
  auto web = statNoFollow(os::joinPath(bin, webName));
  // A missing web is no error, and a link to a folder counts as no front end.
  workspace.HasWeb = web && S_ISDIR(web->st_mode);
  return workspace;
}

Status checkProgramNames(const Workspace& workspace, std::string_view pattern, std::string_view described) {
  // regex_match must cover the whole name, so "[a-z-]+" refuses "ze-auth2". A malformed pattern
  // throws std::regex_error instead of returning a Status.
  const std::regex allowed{std::string(pattern)};
  for (const Program& program : workspace.Programs)
    if (!std::regex_match(program.Name, allowed))
      return fail(fmt::format("{} cannot name a {}", os::printable(program.Name), described));
  return {};
}

// An empty Port equals no number, so programs without a config are passed over. If two share a
// port, the first in Programs wins. The pointer goes into that vector and dies with it or when it
// reallocates.
const Program* serviceOnPort(const Workspace& workspace, int port) {
  for (const Program& program : workspace.Programs)
    if (program.Port == port) return &program;
  return nullptr;
}

}  // namespace ze::exporter

#include "builder/localbuild.h"

#include "builder/caddyfile.h"
#include "builder/console_line.h"
#include "builder/folder_commands.h"
#include "builder/output_names.h"
#include "builder/repository_client.h"
#include "builder/service_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

namespace ze::builder {

namespace {

const std::string repoPath = "src";
const std::string binPath = "bin";
constexpr int firstServicePort = 46000;
// Repositories whose names contain one of these are neither cloned nor built.
constexpr std::array<std::string_view, 3> exclusionMarkers = {"deprecated", "ze-lib", "ze-doc"};
// Repository names start with this prefix; the rest is the short name.
constexpr size_t prefixLength = 3;

void say(std::string_view line) { printLine(line); }
void sayError(const Error& error) { say(fmt::format("Error: {}", error.message())); }

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// A name ends up in paths under src/ and bin/ and in the proxy file: only
// plain folder names made of the characters forges allow are usable.
bool isUsableName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.front() != '-' &&
         std::all_of(name.begin(), name.end(), isNameCharacter);
}

bool isSkipped(const Repository& repo) {
  bool excluded = std::any_of(exclusionMarkers.begin(), exclusionMarkers.end(),
                              [&](std::string_view marker) { return repo.Name.find(marker) != std::string::npos; });
  return excluded || !isUsableName(repo.Name) || landsOnToolOutput(repo.Name) || repo.CloneURL.starts_with("-");
}

void resetWorkspace() {
  if (auto deleted = deleteFolderIfExists(repoPath); !deleted)
    sayError(deleted.error());
  else
    say("Repository deleted successfully");
  if (auto deleted = deleteFolderIfExists(binPath); !deleted)
    sayError(deleted.error());
  else
    say("Binaries deleted successfully");
  ::mkdir(repoPath.c_str(), 0755);
  ::mkdir(binPath.c_str(), 0755);
}

void clonePass(const std::vector<Repository>& repos) {
  for (const auto& repo : repos) {
    say(fmt::format("Repository : {}", repo.Name));
    if (isSkipped(repo)) continue;
    if (auto cloned = processFolder(repoPath, {{"git", "clone", repo.CloneURL}}); !cloned) sayError(cloned.error());
  }
}

// The module recipe. A service config with a "port" member makes the module
// a service: it gets the next port, rewritten into its config in bin/.
CommandList moduleRecipe(const Repository& repo, ServicePorts& servicesPorts, int& nextPort) {
  CommandList commands = {{"go", "build"}, {"mv", repo.Name, "../../bin/"}};
  // A name too short for the prefix has no short name: nothing to configure.
  if (repo.Name.size() < prefixLength) return commands;
  std::string shortName = repo.Name.substr(prefixLength);
  std::string configFile = fmt::format("{}/{}/{}.json", repoPath, repo.Name, shortName);
  say(fmt::format("looking for config file: {}", configFile));
  if (!fileExists(configFile)) return commands;

  auto rewrite = updatePortInJSONFile(configFile, fmt::format("{}/{}.json", binPath, shortName), nextPort,
                                      fmt::format("{}/{}", repoPath, repo.Name));
  if (rewrite.error) sayError(*rewrite.error);
  if (rewrite.isService) {
    say(fmt::format("{} is a service, setting port.", shortName));
    servicesPorts[shortName] = nextPort++;
  }
  commands.push_back({"swagger2pdf", "swagger/swagger.json", fmt::format("../../bin/{}.pdf", shortName)});
  return commands;
}

// low_speed_time: whole seconds, 1 to a day.
Result<ListingOptions> listingOptions(const ForgeAccount& forge) {
  ListingOptions options;
  if (forge.lowSpeedTime.empty()) return options;
  constexpr long longest = 24 * 60 * 60;
  long seconds = 0;
  const char* end = forge.lowSpeedTime.data() + forge.lowSpeedTime.size();
  auto [stop, ec] = std::from_chars(forge.lowSpeedTime.data(), end, seconds);
  if (ec != std::errc() || stop != end || seconds < 1 || seconds > longest)
    return fail(fmt::format("low_speed_time must be a whole number of seconds from 1 to {}, not \"{}\"", longest,
                            forge.lowSpeedTime));
  options.LowSpeedTime = std::chrono::seconds(seconds);
  return options;
}

const CommandList webRecipe = {{"flutter", "build", "web"}, {"mv", "build/web", "../../bin/"}};

ServicePorts buildPass(const std::vector<Repository>& repos) {
  ServicePorts servicesPorts;
  int nextPort = firstServicePort;
  for (const auto& repo : repos) {
    say(fmt::format("Repository: {}", repo.Name));
    if (isSkipped(repo)) continue;
    std::string folder = fmt::format("{}/{}", repoPath, repo.Name);
    bool isModule = fileExists(folder + "/go.mod");
    CommandList commands = isModule ? moduleRecipe(repo, servicesPorts, nextPort) : webRecipe;
    if (auto built = processFolder(folder, commands); !built) sayError(built.error());
  }
  return servicesPorts;
}

}  // namespace

void localbuild(const ForgeAccount& forge) {
  say("localbuild called");
  if (forge.server.empty()) {
    say("Error: no forge server is configured: set \"server\" in the config file ($HOME/.ze-local.yaml, or the "
        "file given with --config) or the ZE_LOCAL_SERVER environment variable");
    return;
  }
  auto options = listingOptions(forge);
  if (!options) {
    sayError(options.error());
    return;
  }
  resetWorkspace();
  auto repos = getRepositories(forge.server, forge.username, *options);
  if (!repos) {
    sayError(repos.error());
    return;
  }
  clonePass(*repos);
  ServicePorts servicesPorts = buildPass(*repos);
  if (auto written = writeCaddyfile(servicesPorts, binPath + "/Caddyfile"); !written) sayError(written.error());
}

}  // namespace ze::builder

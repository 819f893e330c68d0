#include "builder/localbuild.h"

#include "builder/build_scheduler.h"
#include "builder/build_summary.h"
#include "builder/caddyfile.h"
#include "builder/console_line.h"
#include "builder/folder_commands.h"
#include "builder/forge_access.h"
#include "builder/forge_hints.h"
#include "builder/forge_setup.h"
#include "builder/output_names.h"
#include "builder/repository_client.h"
#include "builder/service_config.h"
#include "builder/status_line.h"
#include "os/console.h"
#include "os/file_path.h"
#include "os/file_system.h"
#include "os/process.h"

#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string_view>

namespace ze::builder {

namespace {

constexpr std::string_view repoPath = "src";
constexpr std::string_view binPath = "bin";
// The way back from a repository's folder, src/NAME, where its commands run.
constexpr std::string_view upFromRepoFolder = "../../";
constexpr int firstServicePort = 46000;
// How long a listing may keep silent on a terminal before it is said to be waited for.
constexpr auto silenceBeforeWaitingLine = std::chrono::seconds(2);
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

// Why a repository is neither cloned nor built; empty when it is not skipped.
std::string skipReason(const Repository& repo) {
  bool excluded = std::any_of(exclusionMarkers.begin(), exclusionMarkers.end(),
                              [&](std::string_view marker) { return repo.Name.find(marker) != std::string::npos; });
  if (excluded) return "excluded";
  if (!isUsableName(repo.Name)) return "unusable name";
  if (landsOnToolOutput(repo.Name)) return "name of one of localbuild's outputs";
  if (repo.CloneURL.starts_with("-")) return "unusable clone URL";
  return {};
}

bool isSkipped(const Repository& repo) { return !skipReason(repo).empty(); }

// Where a repository is cloned and built: src/NAME.
std::string repoFolder(const Repository& repo) { return os::joinPath(repoPath, repo.Name); }

// `name` in bin/ as the commands run in a repository's folder name it; the
// folder itself, with a trailing slash, for no name.
std::string binFromRepoFolder(std::string_view name = {}) {
  return fmt::format("{}{}/{}", upFromRepoFolder, binPath, name);
}

// With jobs to spare, the entries of a real folder (not a link to one) are
// removed side by side first, which a busy disk serves several times faster
// than one walk. The walk over the folder itself then removes what is left
// and reports the first failure, as it does alone.
Status removeFolder(const std::string& path, unsigned jobs) {
  struct stat st {};
  if (jobs > 1 && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto entries = os::listFolder(path); entries && entries->size() > 1) {
      PassSteps steps;
      steps.Prepare = [](size_t, OutputBlock&) {};
      steps.Work = [&](size_t i, OutputBlock&) { (void)os::removeAll(os::joinPath(path, (*entries)[i])); };
      runPass(entries->size(), jobs, steps, nullptr);
    }
  }
  return deleteFolderIfExists(path);
}

void resetWorkspace(unsigned jobs) {
  if (auto deleted = removeFolder(std::string(repoPath), jobs); !deleted)
    sayError(deleted.error());
  else
    say("Repository deleted successfully");
  if (auto deleted = removeFolder(std::string(binPath), jobs); !deleted)
    sayError(deleted.error());
  else
    say("Binaries deleted successfully");
  ::mkdir(std::string(repoPath).c_str(), 0755);
  ::mkdir(std::string(binPath).c_str(), 0755);
}

void sayTo(OutputBlock& output, std::string_view line) { output.line(line); }

// What one run shares between its passes and their jobs.
struct Run {
  const std::vector<Repository>& Repos;
  unsigned Jobs;
  std::string Host;   // the forge's, for the token's origin
  std::string Token;  // empty for none
  // What every child gets: not the variables hidden from it (BuildOptions).
  std::vector<std::string> ChildEnvironment;
  BuildSummary& Summary;
  StatusLine* Status;

  // git gets the token only for clones from the forge's own origin.
  std::vector<std::string> cloneEnvironment(const Repository& repo) const {
    std::vector<std::string> environment = ChildEnvironment;
    if (!Token.empty() && onForgeOrigin(repo.CloneURL, Host)) {
      auto forGit = gitTokenEnvironment(Host, Token);
      environment.insert(environment.end(), forGit.begin(), forGit.end());
    }
    // Several clones at once cannot share a terminal to ask for a password.
    if (Jobs > 1) environment.emplace_back("GIT_TERMINAL_PROMPT=0");
    return environment;
  }

  // Notes each command's outcome in the summary.
  std::function<void(const std::vector<std::string>&, const os::Status&)> recorder(size_t index) const {
    return [this, index](const std::vector<std::string>& command, const os::Status& outcome) {
      if (!outcome) {
        Summary.failed(index, fmt::format("{}", fmt::join(command, " ")), outcome.error().message());
        return;
      }
      if (command.front() == "git") Summary.cloned(index);
      if (command.front() == "swagger2pdf" && command.size() == 3) {
        std::string_view pdf = command[2];
        if (pdf.starts_with(upFromRepoFolder)) pdf.remove_prefix(upFromRepoFolder.size());
        Summary.pdfWritten(index, std::string(pdf));
      }
    };
  }
};

void clonePass(const Run& run) {
  PassProgress progress(run.Status, run.Repos.size());
  PassSteps steps;
  steps.Prepare = [&](size_t i, OutputBlock& output) {
    const Repository& repo = run.Repos[i];
    sayTo(output, fmt::format("Repository : {}", repo.Name));
    if (std::string reason = skipReason(repo); !reason.empty()) run.Summary.skipped(i, reason);
  };
  steps.Work = [&](size_t i, OutputBlock& output) {
    const Repository& repo = run.Repos[i];
    if (isSkipped(repo)) return;
    progress.started(repo.Name, "cloning");
    FolderRun folderRun{.Output = &output, .Environment = run.cloneEnvironment(repo), .OnCommandEnd = run.recorder(i)};
    if (auto cloned = processFolder(std::string(repoPath), {{"git", "clone", repo.CloneURL}}, folderRun); !cloned)
      sayTo(output, fmt::format("Error: {}", cloned.error().message()));
    progress.finished(repo.Name);
  };
  steps.Folder = [&](size_t i) { return repoFolder(run.Repos[i]); };
  runPass(run.Repos.size(), run.Jobs, steps, run.Status);
}

// The module recipe. A service config with a "port" member makes the module
// a service: it gets the next port, rewritten into its config in bin/.
CommandList moduleRecipe(const Repository& repo, ServicePorts& servicesPorts, int& nextPort, OutputBlock& output) {
  CommandList commands = {{"go", "build"}, {"mv", repo.Name, binFromRepoFolder()}};
  // A name too short for the prefix has no short name: nothing to configure.
  if (repo.Name.size() < prefixLength) return commands;
  std::string shortName = repo.Name.substr(prefixLength);
  std::string configFile = os::joinPath(repoFolder(repo), shortName + ".json");
  sayTo(output, fmt::format("looking for config file: {}", configFile));
  if (!os::fileExists(configFile)) return commands;

  auto rewrite =
      updatePortInJSONFile(configFile, os::joinPath(binPath, shortName + ".json"), nextPort, repoFolder(repo));
  if (!rewrite) sayTo(output, fmt::format("Error: {}", rewrite.error().message()));
  if (rewrite && *rewrite) {
    sayTo(output, fmt::format("{} is a service, setting port.", shortName));
    servicesPorts[shortName] = nextPort++;
  }
  commands.push_back({"swagger2pdf", "swagger/swagger.json", binFromRepoFolder(shortName + ".pdf")});
  return commands;
}

// low_speed_time: whole seconds, 1 to a day.
const CommandList webRecipe = {{"flutter", "build", "web"}, {"mv", "build/web", binFromRepoFolder()}};

// Recipes are chosen and ports handed out in list order, before any recipe
// runs, so the ports do not depend on which build ends first.
ServicePorts buildPass(const Run& run) {
  ServicePorts servicesPorts;
  int nextPort = firstServicePort;
  std::vector<CommandList> recipes(run.Repos.size());
  PassProgress progress(run.Status, run.Repos.size());
  PassSteps steps;
  steps.Prepare = [&](size_t i, OutputBlock& output) {
    const Repository& repo = run.Repos[i];
    sayTo(output, fmt::format("Repository: {}", repo.Name));
    if (isSkipped(repo)) return;
    std::string folder = repoFolder(repo);
    bool isModule = os::fileExists(os::joinPath(folder, "go.mod"));
    recipes[i] = isModule ? moduleRecipe(repo, servicesPorts, nextPort, output) : webRecipe;
  };
  steps.Work = [&](size_t i, OutputBlock& output) {
    const Repository& repo = run.Repos[i];
    if (isSkipped(repo)) return;
    progress.started(repo.Name, "building");
    std::string folder = repoFolder(repo);
    FolderRun folderRun{.Output = &output, .Environment = run.ChildEnvironment, .OnCommandEnd = run.recorder(i)};
    if (auto built = processFolder(folder, recipes[i], folderRun); !built)
      sayTo(output, fmt::format("Error: {}", built.error().message()));
    progress.finished(repo.Name);
  };
  steps.Folder = [&](size_t i) { return repoFolder(run.Repos[i]); };
  runPass(run.Repos.size(), run.Jobs, steps, run.Status);
  return servicesPorts;
}

// On a terminal, a forge that keeps silent is said to be waited for.
Result<std::vector<Repository>> awaitListing(std::future<Result<std::vector<Repository>>>& listing,
                                            const std::string& server) {
  if (::isatty(STDERR_FILENO) == 1 && listing.wait_for(silenceBeforeWaitingLine) == std::future_status::timeout)
    os::console::writeErr(consoleLine(fmt::format("waiting for {}...", server)) + "\n");
  return listing.get();
}

void sayHint(const Error& error, const ListingContext& context) {
  if (auto hint = listingHint(error, context)) os::console::writeErr(consoleLine(*hint) + "\n");
}

}  // namespace

void localbuild(const ForgeAccount& forge, const BuildOptions& options) {
  say("localbuild called");
  if (forge.Server.empty()) {
    say("Error: no forge server is configured: set \"server\" in the config file ($HOME/.ze-local.yaml, or the "
        "file given with --config) or the ZE_LOCAL_SERVER environment variable");
    return;
  }
  auto forgeConnection = connectForge(forge);
  if (!forgeConnection) {
    sayError(forgeConnection.error());
    return;
  }
  const ForgeConnection& connection = *forgeConnection;
  BuildSummary summary;
  unsigned jobs = std::max(options.Jobs, 1u);
  // Each job holds descriptors of its own. Its children get the raised limit
  // too: lowering it around each start would fail the other jobs' opens.
  if (jobs > 1) (void)os::raiseOpenFilesLimit();
  // With jobs to spare the listing is fetched while the old workspace is
  // removed; the lines come out as they would one after the other.
  auto list = [&] {
    return std::async(std::launch::async, getRepositories, connection.Host, forge.Username, connection.Listing);
  };
  std::future<Result<std::vector<Repository>>> listing;
  if (jobs > 1) listing = list();
  resetWorkspace(jobs);
  if (jobs == 1) listing = list();
  auto repos = awaitListing(listing, forge.Server);
  if (!repos) {
    sayError(repos.error());
    sayHint(repos.error(), {.URL = connection.listingURL(forge.Username),
                            .Username = forge.Username,
                            .Server = forge.Server,
                            .ServerSource = forge.ServerSource});
    return;
  }
  std::vector<std::string> names;
  for (const auto& repo : *repos) names.push_back(repo.Name);
  summary.listed(names);

  std::unique_ptr<StatusLine> status = StatusLine::onTerminal();
  Run run{.Repos = *repos,
          .Jobs = jobs,
          .Host = std::string(withoutCredentials(connection.Host)),
          .Token = connection.Token,
          .ChildEnvironment = options.HiddenVariables,
          .Summary = summary,
          .Status = status.get()};
  clonePass(run);
  ServicePorts servicesPorts = buildPass(run);
  status.reset();
  std::string proxyFile = os::joinPath(binPath, "Caddyfile");
  if (auto written = writeCaddyfile(servicesPorts, proxyFile); !written) {
    sayError(written.error());
    summary.proxyFile(fmt::format("not written ({})", written.error().message()));
  } else {
    summary.proxyFile(proxyFile);
  }
  os::console::writeErr(summary.render(servicesPorts));
}

}  // namespace ze::builder

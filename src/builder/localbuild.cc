#include "builder/localbuild.h"

#include "builder/build_scheduler.h"
#include "builder/build_summary.h"
#include "builder/caddyfile.h"
#include "builder/console_line.h"
#include "builder/folder_commands.h"
#include "builder/forge_access.h"
#include "builder/forge_hints.h"
#include "builder/forge_setup.h"
#include "builder/git_work_tree.h"
#include "builder/output_names.h"
#include "builder/port_allocation.h"
#include "builder/repository_client.h"
#include "builder/run_report.h"
#include "builder/service_config.h"
#include "builder/status_line.h"
#include "builder/tool_check.h"
#include "builder/update_pass.h"
#include "builder/workspace_state.h"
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
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

namespace ze::builder {

namespace {

constexpr std::string_view repoPath = "src";
constexpr std::string_view binPath = "bin";
// The way back from a repository's folder, src/NAME, where its commands run.
constexpr std::string_view upFromRepoFolder = "../../";
// Where flutter leaves a front end, moved from there to bin/.
constexpr std::string_view webBuildFolder = "build/web";
constexpr int firstServicePort = 46000;
// How long a listing may keep silent on a terminal before it is said to be waited for.
constexpr auto silenceBeforeWaitingLine = std::chrono::seconds(2);
// What --update remembers between runs, in bin/.
constexpr std::string_view stateFileName = ".localbuild-state.json";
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

// --update keeps both folders: only the missing ones are made.
void keepWorkspace() {
  ::mkdir(std::string(repoPath).c_str(), 0755);
  ::mkdir(std::string(binPath).c_str(), 0755);
}

void sayTo(OutputBlock& output, std::string_view line) { output.line(line); }

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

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
  // One record per repository, each written by the one job that has it.
  std::vector<RepositoryRecord>& Records;
  bool Update = false;
  bool WantCommits = false;    // a report asks for each clone's commit
  StateFile* State = nullptr;  // under --update
  // What the update pass found in each repository's clone.
  std::vector<SyncOutcome> Synced = std::vector<SyncOutcome>(Repos.size());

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
        RepositoryRecord& record = Records[index];
        record.Action = "failed";
        if (!record.Error) record.Error = fmt::format("{}: {}", command.front(), outcome.error().message());
        return;
      }
      if (command.front() == "git" && command.size() > 1 && command[1] == "clone") {
        Summary.cloned(index);
        Records[index].Action = "cloned";
      }
      if (command.front() == "swagger2pdf" && command.size() == 3) {
        std::string_view pdf = command[2];
        if (pdf.starts_with(upFromRepoFolder)) pdf.remove_prefix(upFromRepoFolder.size());
        Summary.pdfWritten(index, std::string(pdf));
      }
      // The last step of a recipe that puts a program or a front end in bin/.
      if (command.front() == "mv" && command.size() == 3) {
        if (command[1] == webBuildFolder)
          Summary.frontEndBuilt(index);
        else
          Summary.programBuilt(index);
      }
    };
  }
};

// The clone's commit, for the report.
std::optional<std::string> headCommit(const std::string& folder) {
  auto commit = gitOutput(folder, {"rev-parse", "--verify", "HEAD"});
  if (!commit) return std::nullopt;
  while (!commit->empty() && commit->back() == '\n') commit->pop_back();
  return *commit;
}

void cloneRepository(const Run& run, size_t i, OutputBlock& output) {
  const Repository& repo = run.Repos[i];
  FolderRun folderRun{.Output = &output, .Environment = run.cloneEnvironment(repo), .OnCommandEnd = run.recorder(i)};
  if (auto cloned = processFolder(std::string(repoPath), {{"git", "clone", repo.CloneURL}}, folderRun); !cloned) {
    sayTo(output, fmt::format("Error: {}", cloned.error().message()));
    run.Records[i].Action = "failed";
    if (!run.Records[i].Error) run.Records[i].Error = cloned.error().message();
  }
}

// Under --update: a clone that is there is updated, a missing one cloned;
// either way its source is then identified, before anything is built.
void updateRepository(Run& run, size_t i, OutputBlock& output) {
  const Repository& repo = run.Repos[i];
  std::string folder = repoFolder(repo);
  SyncOutcome& synced = run.Synced[i];
  RepositoryRecord& record = run.Records[i];
  if (inWorkspace(folder)) {
    // Only failures are noted: a fetch is no clone.
    auto recordFailure = run.recorder(i);
    FolderRun folderRun{.Output = &output,
                        .Environment = run.cloneEnvironment(repo),
                        .OnCommandEnd = [&](const std::vector<std::string>& command, const Status& outcome) {
                          if (!outcome) recordFailure(command, outcome);
                        }};
    synced = updateClone(repo, folder, folderRun);
    record.Action = synced.Action;
    record.Reason = synced.Reason;
    if (synced.Error && !record.Error) record.Error = synced.Error;
    if (synced.LeftAlone) run.Summary.skipped(i, *synced.Reason);
  } else {
    cloneRepository(run, i, output);
    synced.Action = record.Action;
  }
  if (synced.LeftAlone) return;
  // A clone that failed leaves nothing to build, and bin/ as it was.
  if (!inWorkspace(folder)) {
    synced.LeftAlone = true;
    return;
  }
  identifySource(folder, synced);
  if (!synced.Commit.empty()) record.Commit = synced.Commit;
}

void clonePass(Run& run) {
  PassProgress progress(run.Status, run.Repos.size());
  PassSteps steps;
  steps.Prepare = [&](size_t i, OutputBlock& output) {
    const Repository& repo = run.Repos[i];
    sayTo(output, fmt::format("Repository : {}", repo.Name));
    if (std::string reason = skipReason(repo); !reason.empty()) {
      run.Summary.skipped(i, reason);
      run.Records[i].Reason = reason;
    }
  };
  steps.Work = [&](size_t i, OutputBlock& output) {
    const Repository& repo = run.Repos[i];
    if (isSkipped(repo)) return;
    auto started = Clock::now();
    progress.started(repo.Name, run.Update ? "updating" : "cloning");
    if (run.Update) {
      updateRepository(run, i, output);
    } else {
      cloneRepository(run, i, output);
      if (run.WantCommits && run.Records[i].Action == "cloned") run.Records[i].Commit = headCommit(repoFolder(repo));
    }
    progress.finished(repo.Name);
    run.Records[i].Duration += since(started);
  };
  steps.Folder = [&](size_t i) { return repoFolder(run.Repos[i]); };
  runPass(run.Repos.size(), run.Jobs, steps, run.Status);
}

// The module recipe. A service config with a "port" member makes the module
// a service: it gets its port, rewritten into its config in bin/. Under
// --update the config is replaced whole, so a running service never reads
// half of one, and a module whose config lost its "port" frees its port.
CommandList moduleRecipe(const Run& run, const Repository& repo, ServicePorts& servicesPorts, PortBook& ports,
                         OutputBlock& output) {
  CommandList commands = {{"go", "build"}, {"mv", repo.Name, binFromRepoFolder()}};
  // A name too short for the prefix has no short name: nothing to configure.
  if (repo.Name.size() < prefixLength) return commands;
  std::string shortName = repo.Name.substr(prefixLength);
  std::string configFile = os::joinPath(repoFolder(repo), shortName + ".json");
  sayTo(output, fmt::format("looking for config file: {}", configFile));
  auto noService = [&] {
    std::optional<int> freed = run.Update ? ports.release(repo.Name) : std::nullopt;
    if (!freed) return;
    sayTo(output, fmt::format("{}: port {} freed: no longer a service", repo.Name, *freed));
    std::string config = os::joinPath(binPath, shortName + ".json");
    if (!servicesPorts.contains(shortName) && outputStamp(config) && ::unlink(config.c_str()) == 0)
      sayTo(output, fmt::format("{}: removed {}: no longer a service", repo.Name, config));
  };
  if (!os::fileExists(configFile)) {
    noService();
    return commands;
  }

  int port = ports.offer(repo.Name);
  std::string binConfig = os::joinPath(binPath, shortName + ".json");
  std::string written = run.Update ? binConfig + ".tmp" : binConfig;
  if (run.Update) ::unlink(written.c_str());
  auto rewrite = updatePortInJSONFile(configFile, written, port, repoFolder(repo));
  if (rewrite && *rewrite && run.Update && ::rename(written.c_str(), binConfig.c_str()) != 0)
    rewrite = fail(Error::fromErrno(errno, "rename", binConfig));
  if (!rewrite) sayTo(output, fmt::format("Error: {}", rewrite.error().message()));
  if (rewrite && *rewrite) {
    sayTo(output, fmt::format("{} is a service, setting port.", shortName));
    servicesPorts[shortName] = port;
    ports.take(repo.Name, port);
  } else if (rewrite) {
    noService();
  }
  commands.push_back({"swagger2pdf", "swagger/swagger.json", binFromRepoFolder(shortName + ".pdf")});
  return commands;
}

// low_speed_time: whole seconds, 1 to a day.
const CommandList webRecipe = {{"flutter", "build", "web"}, {"mv", std::string(webBuildFolder), binFromRepoFolder()}};

// What a recipe leaves in bin/, the service config aside.
std::vector<std::string> recipeOutputs(const Repository& repo, const CommandList& recipe) {
  if (recipe.empty()) return {};
  if (recipe.front().front() == "flutter") return {os::joinPath(binPath, "web")};
  std::vector<std::string> outputs = {os::joinPath(binPath, repo.Name)};
  if (recipe.back().front() == "swagger2pdf")
    outputs.push_back(os::joinPath(binPath, repo.Name.substr(prefixLength) + ".pdf"));
  return outputs;
}

std::string recipeIdentity(const CommandList& recipe) {
  std::string text;
  for (const auto& command : recipe) text += fmt::format("{}\n", fmt::join(command, "\t"));
  return text;
}

// What the build pass keeps per repository.
struct BuildPlan {
  CommandList Recipe;
  std::vector<std::string> Outputs;  // of these, the ones no later repository's recipe writes too
  bool UpToDate = false;
};

// Under --update: nothing to build when the source and recipe are those of
// the last good build and what it left in bin/ is still there, untouched.
bool upToDate(const Run& run, const Repository& repo, const BuildPlan& plan) {
  const SyncOutcome& synced = run.Synced[&repo - run.Repos.data()];
  auto last = run.State->find(repo.Name);
  if (!last || !last->Built || synced.Source.empty() || last->Source != synced.Source ||
      last->Recipe != recipeIdentity(plan.Recipe) || last->Outputs.size() != plan.Outputs.size())
    return false;
  return std::all_of(plan.Outputs.begin(), plan.Outputs.end(), [&](const std::string& output) {
    auto recorded = last->Outputs.find(output);
    return recorded != last->Outputs.end() && outputStamp(output) == recorded->second;
  });
}

// Keeps, for each repository, only the outputs that no later one writes
// too (a shared short name, a second front end): the last one owns them.
void keepOwnOutputs(std::vector<BuildPlan>& plans) {
  std::set<std::string> later;
  for (size_t i = plans.size(); i-- > 0;) {
    std::vector<std::string> own;
    for (const std::string& output : plans[i].Outputs)
      if (later.insert(output).second) own.push_back(output);
    plans[i].Outputs = std::move(own);
  }
}

// The recipe that will run in src/NAME, looked at before anything is built.
CommandList plannedRecipe(const Repository& repo) {
  std::string folder = repoFolder(repo);
  if (!os::fileExists(os::joinPath(folder, "go.mod"))) return webRecipe;
  CommandList commands = {{"go", "build"}, {"mv", repo.Name, binFromRepoFolder()}};
  if (repo.Name.size() >= prefixLength &&
      os::fileExists(os::joinPath(folder, repo.Name.substr(prefixLength) + ".json")))
    commands.push_back(
        {"swagger2pdf", "swagger/swagger.json", binFromRepoFolder(repo.Name.substr(prefixLength) + ".pdf")});
  return commands;
}

bool isBuilt(const Run& run, size_t i) { return !isSkipped(run.Repos[i]) && !(run.Update && run.Synced[i].LeftAlone); }

// Writes what the build of repository `i` left, for the next --update.
void rememberBuild(const Run& run, size_t i, const BuildPlan& plan, bool succeeded, const PortBook& ports) {
  const Repository& repo = run.Repos[i];
  RepositoryState entry{.ShortName = repo.Name.size() >= prefixLength ? repo.Name.substr(prefixLength) : "",
                        .Port = ports.heldBy(repo.Name),
                        .Built = succeeded,
                        .Source = run.Synced[i].Source,
                        .Recipe = recipeIdentity(plan.Recipe)};
  for (const std::string& output : plan.Outputs)
    if (auto stamp = outputStamp(output)) entry.Outputs[output] = *stamp;
  if (auto saved = run.State->put(repo.Name, std::move(entry)); !saved)
    sayError(Error::wrap(saved.error(), "failed to write the state file: {}"));
}

// The service config and the outputs of a repository, as the report names them.
std::vector<std::string> reportedOutputs(const Repository& repo, const BuildPlan& plan, const ServicePorts& services,
                                         const PortBook& ports) {
  std::vector<std::string> outputs;
  for (const std::string& output : recipeOutputs(repo, plan.Recipe))
    if (outputStamp(output)) outputs.push_back(output);
  if (ports.heldBy(repo.Name) && services.contains(repo.Name.substr(prefixLength)))
    outputs.push_back(os::joinPath(binPath, repo.Name.substr(prefixLength) + ".json"));
  return outputs;
}

// The tools' warnings go to standard error, apart from the blocks.
void warnOfMissingTools(const ToolUses& uses, bool update) {
  for (const std::string& warning : missingToolWarnings(uses, update)) os::console::writeErr(warning + "\n");
}

// Every repository that is not skipped is cloned, or fetched, with git.
ToolUses cloneToolUses(const Run& run) {
  auto clones = static_cast<size_t>(
      std::count_if(run.Repos.begin(), run.Repos.end(), [](const Repository& r) { return !isSkipped(r); }));
  return {{"git", clones}};
}

// Once the clones are there, the recipes say which tools the builds need.
ToolUses buildToolUses(const Run& run) {
  ToolUses uses;
  for (size_t i = 0; i < run.Repos.size(); ++i) {
    // A clone that failed leaves no folder, and nothing to build.
    std::error_code absent;
    if (!isBuilt(run, i) || !std::filesystem::is_directory(repoFolder(run.Repos[i]), absent)) continue;
    for (const auto& command : plannedRecipe(run.Repos[i])) ++uses[command.front()];
  }
  return uses;
}

// Recipes are chosen and ports handed out in list order, before any recipe
// runs, so the ports do not depend on which build ends first.
ServicePorts buildPass(Run& run, PortBook& ports) {
  ServicePorts servicesPorts;
  std::vector<BuildPlan> plans(run.Repos.size());
  if (run.Update) {
    for (size_t i = 0; i < run.Repos.size(); ++i)
      if (isBuilt(run, i)) plans[i].Outputs = recipeOutputs(run.Repos[i], plannedRecipe(run.Repos[i]));
    keepOwnOutputs(plans);
  }
  PassProgress progress(run.Status, run.Repos.size());
  PassSteps steps;
  steps.Prepare = [&](size_t i, OutputBlock& output) {
    const Repository& repo = run.Repos[i];
    sayTo(output, fmt::format("Repository: {}", repo.Name));
    if (!isBuilt(run, i)) {
      // A clone left alone keeps what it had: its port and its route.
      if (auto port = isSkipped(repo) ? std::nullopt : ports.heldBy(repo.Name))
        servicesPorts[repo.Name.substr(prefixLength)] = *port;
      return;
    }
    std::string folder = repoFolder(repo);
    bool isModule = os::fileExists(os::joinPath(folder, "go.mod"));
    BuildPlan& plan = plans[i];
    plan.Recipe = isModule ? moduleRecipe(run, repo, servicesPorts, ports, output) : webRecipe;
    run.Records[i].Port = ports.heldBy(repo.Name);
    if (!run.Update) return;
    std::vector<std::string> expected = recipeOutputs(repo, plan.Recipe);
    plan.Outputs.erase(std::remove_if(plan.Outputs.begin(), plan.Outputs.end(),
                                      [&](const std::string& o) {
                                        return std::find(expected.begin(), expected.end(), o) == expected.end();
                                      }),
                       plan.Outputs.end());
    if (upToDate(run, repo, plan)) {
      plan.UpToDate = true;
      sayTo(output, fmt::format("{}: up to date", repo.Name));
    }
  };
  steps.Work = [&](size_t i, OutputBlock& output) {
    const Repository& repo = run.Repos[i];
    if (!isBuilt(run, i)) return;
    BuildPlan& plan = plans[i];
    RepositoryRecord& record = run.Records[i];
    auto started = Clock::now();
    if (plan.UpToDate) {
      if (record.Action == "updated") record.Action = "unchanged";
    } else {
      progress.started(repo.Name, "building");
      // `mv build/web ../../bin/` would move into an old bin/web.
      std::string web = os::joinPath(binPath, "web");
      if (run.Update && std::find(plan.Outputs.begin(), plan.Outputs.end(), web) != plan.Outputs.end())
        (void)os::removeAll(web);
      bool failed = false;
      auto recordOutcome = run.recorder(i);
      FolderRun folderRun{.Output = &output,
                          .Environment = run.ChildEnvironment,
                          .OnCommandEnd = [&](const std::vector<std::string>& command, const Status& outcome) {
                            failed = failed || !outcome;
                            recordOutcome(command, outcome);
                          }};
      if (auto built = processFolder(repoFolder(repo), plan.Recipe, folderRun); !built) {
        sayTo(output, fmt::format("Error: {}", built.error().message()));
        failed = true;
        record.Action = "failed";
        if (!record.Error) record.Error = built.error().message();
      }
      record.Built = !failed;
      if (record.Built) run.Summary.built(i);
      if (run.Update) rememberBuild(run, i, plan, !failed, ports);
      progress.finished(repo.Name);
    }
    record.Outputs = reportedOutputs(repo, plan, servicesPorts, ports);
    record.Duration += since(started);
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

// Under --update, what repositories no longer listed left in bin/ goes,
// their ports are freed and their routes leave the proxy file; each said.
size_t removeUnlisted(const Run& run, const ServicePorts& servicesPorts) {
  std::set<std::string> listed;
  std::set<std::string> current;  // outputs of the repositories still listed
  for (const Repository& repo : run.Repos) {
    if (isSkipped(repo)) continue;
    listed.insert(repo.Name);
    for (const std::string& output : recipeOutputs(repo, plannedRecipe(repo))) current.insert(output);
  }
  size_t removed = 0;
  for (const auto& [name, entry] : run.State->snapshot()) {
    if (listed.contains(name)) continue;
    ++removed;
    // The state file names what to remove: only what a recipe of that name
    // writes in bin/ is taken from it, never another path.
    bool usable = isUsableName(name) && !landsOnToolOutput(name) && name.size() >= prefixLength &&
                  entry.ShortName == name.substr(prefixLength);
    std::vector<std::string> ownOutputs = {os::joinPath(binPath, "web")};
    if (usable) {
      ownOutputs.push_back(os::joinPath(binPath, name));
      ownOutputs.push_back(os::joinPath(binPath, entry.ShortName + ".pdf"));
    }
    for (const auto& [output, stamp] : entry.Outputs)
      if (std::find(ownOutputs.begin(), ownOutputs.end(), output) != ownOutputs.end() && !current.contains(output) &&
          outputStamp(output) && os::removeAll(output))
        say(fmt::format("{}: removed {}: no longer listed", name, output));
    if (entry.Port) {
      std::string config = os::joinPath(binPath, entry.ShortName + ".json");
      if (usable && !servicesPorts.contains(entry.ShortName)) {
        if (outputStamp(config) && ::unlink(config.c_str()) == 0)
          say(fmt::format("{}: removed {}: no longer listed", name, config));
        say(fmt::format("{}: route /{} removed from bin/Caddyfile: no longer listed", name, entry.ShortName));
      }
      say(fmt::format("{}: port {} freed: no longer listed", name, *entry.Port));
    }
    if (auto saved = run.State->put(name, std::nullopt); !saved)
      sayError(Error::wrap(saved.error(), "failed to write the state file: {}"));
  }
  return removed;
}

// The proxy file; under --update written whole beside it, then renamed.
Status writeProxyFile(const ServicePorts& servicesPorts, const std::string& proxyFile, bool atomically) {
  if (!atomically) return writeCaddyfile(servicesPorts, proxyFile);
  std::string written = proxyFile + ".tmp";
  ::unlink(written.c_str());
  ZE_TRY(writeCaddyfile(servicesPorts, written));
  if (::rename(written.c_str(), proxyFile.c_str()) != 0) return fail(Error::fromErrno(errno, "rename", proxyFile));
  return {};
}

void sayHint(const Error& error, const ListingContext& context) {
  if (auto hint = listingHint(error, context)) os::console::writeErr(consoleLine(*hint) + "\n");
}

// The workspace's absolute path, which a state file must name to be used.
std::string workspacePath() { return os::currentDirectory().value_or(""); }

// The run itself; `record` gathers what the report says and `token` is the
// one to keep out of it.
void build(const ForgeAccount& forge, const BuildOptions& options, RunRecord& record, std::string& tokenOut) {
  say("localbuild called");
  auto stop = [&](const Error& error) {
    sayError(error);
    record.Error = error.message();
  };
  if (forge.Server.empty()) {
    say("Error: no forge server is configured: set \"server\" in the config file ($HOME/.ze-local.yaml, or the "
        "file given with --config) or the ZE_LOCAL_SERVER environment variable");
    record.Error = "no forge server is configured";
    return;
  }
  auto forgeConnection = connectForge(forge);
  if (!forgeConnection) return stop(forgeConnection.error());
  const ForgeConnection& connection = *forgeConnection;
  tokenOut = connection.Token;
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
  if (options.Update)
    keepWorkspace();
  else
    resetWorkspace(jobs);
  if (jobs == 1) listing = list();
  auto repos = awaitListing(listing, forge.Server);
  if (!repos) {
    stop(repos.error());
    sayHint(repos.error(), {.URL = connection.listingURL(forge.Username),
                            .Username = forge.Username,
                            .Server = forge.Server,
                            .ServerSource = forge.ServerSource});
    return;
  }
  std::vector<std::string> names;
  for (const auto& repo : *repos) {
    names.push_back(repo.Name);
    record.Repositories.push_back({.Name = repo.Name, .CloneURL = repo.CloneURL});
  }
  summary.listed(names);

  std::string stateFile = os::joinPath(binPath, stateFileName);
  std::unique_ptr<StateFile> state;
  PortBook ports = PortBook::counting(firstServicePort);
  if (options.Update) {
    LoadedState loaded = loadWorkspaceState(stateFile, workspacePath());
    if (!loaded.Problem.empty()) say(consoleLine(loaded.Problem));
    std::map<std::string, int> held;
    for (const auto& [name, entry] : loaded.State)
      if (entry.Port) held[name] = *entry.Port;
    ports = PortBook::keeping(firstServicePort, std::move(held));
    state = std::make_unique<StateFile>(stateFile, workspacePath(), std::move(loaded.State));
  }

  std::unique_ptr<StatusLine> status = StatusLine::onTerminal();
  Run run{.Repos = *repos,
          .Jobs = jobs,
          .Host = std::string(withoutCredentials(connection.Host)),
          .Token = connection.Token,
          .ChildEnvironment = options.HiddenVariables,
          .Summary = summary,
          .Status = status.get(),
          .Records = record.Repositories,
          .Update = options.Update,
          .WantCommits = !options.ReportFile.empty(),
          .State = state.get()};
  warnOfMissingTools(cloneToolUses(run), run.Update);
  clonePass(run);
  warnOfMissingTools(buildToolUses(run), run.Update);
  ServicePorts servicesPorts = buildPass(run, ports);
  status.reset();
  record.Services = servicesPorts;
  size_t removed = options.Update ? removeUnlisted(run, servicesPorts) : 0;
  std::string proxyFile = os::joinPath(binPath, "Caddyfile");
  if (auto written = writeProxyFile(servicesPorts, proxyFile, options.Update); !written) {
    sayError(written.error());
    summary.proxyFile(fmt::format("not written ({})", written.error().message()));
  } else {
    summary.proxyFile(proxyFile);
  }
  if (options.Update) {
    std::map<std::string, size_t> counts;
    for (const RepositoryRecord& repo : record.Repositories) ++counts[repo.Action];
    summary.updateCounts({.Cloned = counts["cloned"],
                          .Updated = counts["updated"],
                          .Unchanged = counts["unchanged"],
                          .Kept = counts["kept"],
                          .Removed = removed});
  }
  os::console::writeErr(summary.render(servicesPorts));
}

}  // namespace

void localbuild(const ForgeAccount& forge, const BuildOptions& options) {
  RunRecord record;
  std::string token;
  build(forge, options, record, token);
  if (options.ReportFile.empty()) return;
  if (auto written = writeReport(options.ReportFile, record, token); !written)
    sayError(Error::wrap(written.error(), "failed to write the report: {}"));
}

}  // namespace ze::builder

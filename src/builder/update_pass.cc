/*
 * Brings an existing clone up to date in stages, each of which can end the update early: check
 * that the folder is a clone of the listed URL, fetch, read the work tree's status, and merge if
 * it is behind. A SyncOutcome starts as "updated" and takes another action only when a stage
 * stops. identifySource completes it afterwards with the commit and source.
 */
#include "builder/update_pass.h"

#include "os/file_path.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace ze::builder {

namespace {

// Why src/NAME is not a clone that may be updated; nullopt when it is one.
std::optional<std::string> notOurClone(const Repository& repo, const std::string& folder) {
  struct stat st {};
  // lstat does not follow a link, so even a link to a matching clone is refused below.
  if (::lstat(folder.c_str(), &st) != 0) return "cannot be read";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  std::string gitFolder = os::joinPath(folder, ".git");
  // A .git that is a file, as in a linked git worktree, is refused too.
  if (::lstat(gitFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "not a git work tree";
  auto origin = originURL(folder);
  if (!origin) return fmt::format("not a git work tree ({})", origin.error().message());
  if (*origin != repo.CloneURL) return "its origin is not the listed clone URL";
  return std::nullopt;
}

SyncOutcome failed(SyncOutcome outcome, std::string error) {
  outcome.Action = "failed";
  // An error noted earlier is kept, so the report names the first failure.
  if (!outcome.Error) outcome.Error = std::move(error);
  return outcome;
}

}  // namespace

bool inWorkspace(const std::string& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0;
}

SyncOutcome updateClone(const Repository& repo, const std::string& folder, const FolderRun& gitRun) {
  OutputBlock& output = *gitRun.Output;
  SyncOutcome outcome;
  if (auto why = notOurClone(repo, folder)) {
    output.line(fmt::format("{}: left alone: {}", repo.Name, *why));
    outcome.Action = "skipped";
    outcome.Reason = fmt::format("left alone: {}", *why);
    outcome.LeftAlone = true;
    return outcome;
  }
  // A failed command is announced by processFolder; noted here for the report.
  FolderRun run = gitRun;
  // The caller's hook still runs first. This one captures `outcome` by reference, so `run` must
  // not be used once the function has returned.
  run.OnCommandEnd = [&](const std::vector<std::string>& command, const Status& ended) {
    if (gitRun.OnCommandEnd) gitRun.OnCommandEnd(command, ended);
    if (!ended && !outcome.Error)
      outcome.Error = fmt::format("{} {}: {}", command.at(0), command.at(1), ended.error().message());
  };
  if (auto fetched = processFolder(folder, {{"git", "fetch", "origin"}}, run); !fetched) {
    output.line(fmt::format("Error: {}", fetched.error().message()));
    return failed(outcome, fetched.error().message());
  }
  // A fetch that failed as a command is noted by the hook, so a successful return from
  // processFolder is not enough to go on.
  if (outcome.Error) return failed(outcome, *outcome.Error);

  auto status = workTreeStatus(folder);
  if (!status) {
    output.line(fmt::format("Error: {}", status.error().message()));
    return failed(outcome, status.error().message());
  }
  if (auto why = reasonToKeep(*status)) {
    output.line(fmt::format("{}: kept as it is: {}", repo.Name, *why));
    outcome.Action = "kept";
    outcome.Reason = *why;
    outcome.Status = std::move(*status);
    return outcome;
  }
  // A merge makes the status just read stale, so that branch leaves outcome.Status empty and
  // identifySource reads it anew.
  if (status->Behind > 0) {
    (void)processFolder(folder, {{"git", "merge", "--ff-only", "@{upstream}"}}, run);
    if (outcome.Error) return failed(outcome, *outcome.Error);
  } else {
    outcome.Status = std::move(*status);  // nothing moved: still true
  }
  return outcome;
}

void identifySource(const std::string& folder, SyncOutcome& outcome) {
  // Moves the status out of `outcome`, so a second call would read the work tree again.
  auto status = outcome.Status ? Result<WorkTreeStatus>(std::move(*outcome.Status)) : workTreeStatus(folder);
  outcome.Status.reset();
  if (!status) return;
  outcome.Commit = status->Commit;
  if (auto source = sourceIdentity(folder, *status)) outcome.Source = *source;
}

}  // namespace ze::builder

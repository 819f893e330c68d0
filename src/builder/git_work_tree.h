// What `localbuild --update` asks git about a clone in src/: where it came
// from, the state of its checked-out branch, and an identity of its source
// (the commit plus the work tree's changes) that changes whenever the source
// does, however its files' times move.
#pragma once

#include "os/error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ze::builder {

// `git status --porcelain=v2 --branch`, read.
struct WorkTreeStatus {
  std::string Commit;    // HEAD's commit; empty before the first commit
  std::string Branch;    // empty when HEAD is detached
  bool HasUpstream = false;
  long Ahead = 0;        // commits of the branch's own
  long Behind = 0;       // commits of the upstream not yet on the branch
  bool Changed = false;  // tracked files changed, staged or not
  std::vector<std::string> Untracked;
  std::string Raw;       // the porcelain text as git gave it
};

// Decodes porcelain v2 output with -z; an unreadable line is an error.
Result<WorkTreeStatus> parseWorkTreeStatus(std::string text);

// Runs git in `folder` with `environment` added, for its output.
Result<std::string> gitOutput(const std::string& folder, const std::vector<std::string>& args,
                              const std::vector<std::string>& environment = {});

// The URL of the clone's origin remote; empty when it has none.
Result<std::string> originURL(const std::string& folder);

Result<WorkTreeStatus> workTreeStatus(const std::string& folder);

// Why the branch cannot be moved to its upstream without touching a
// developer's work ("local changes", "local commits", "detached HEAD", "no
// upstream branch", joined by " and "); nullopt when it can.
std::optional<std::string> reasonToKeep(const WorkTreeStatus& status);

// The source's identity: the commit alone for a clean tree; for one with
// changes, the commit and git's hash of the status, the diff against HEAD
// and every untracked file's content (a link by its target's name, never
// followed; a file that is no regular file by its kind).
Result<std::string> sourceIdentity(const std::string& folder, const WorkTreeStatus& status);

}  // namespace ze::builder

// `localbuild --update` on a repository that is already in src/: a clone of
// its listed URL is fetched and, when nothing of a developer's would be
// touched, fast-forwarded; anything else is left as it is and said why.
#pragma once

#include "builder/folder_commands.h"
#include "builder/git_work_tree.h"
#include "builder/output_block.h"
#include "builder/repository.h"

#include <optional>
#include <string>

namespace ze::builder {

struct SyncOutcome {
  // cloned, updated, kept, skipped or failed; "updated" may still become
  // "unchanged" when nothing needs building.
  std::string Action = "updated";
  std::optional<std::string> Reason = {};
  std::optional<std::string> Error = {};
  bool LeftAlone = false;  // not ours to build
  std::string Commit;      // HEAD's, once known
  std::string Source;      // sourceIdentity(); empty when unknown
  // The work tree's status once the update is done, when already read.
  std::optional<WorkTreeStatus> Status = {};
};

// Whether src/NAME is there at all (a broken link counts).
bool inWorkspace(const std::string& folder);

// Fetches and fast-forwards the clone at `folder`, or leaves it alone.
// `gitRun` carries the environment and recorder of git's commands, which
// are announced in `output` as clones are.
SyncOutcome updateClone(const Repository& repo, const std::string& folder, const FolderRun& gitRun);

// Fills in the commit and source identity of a clone that is in place,
// from `outcome.Status` when it is there.
void identifySource(const std::string& folder, SyncOutcome& outcome);

}  // namespace ze::builder

#include "builder/move_check.h"

#include "os/link_containment.h"

#include <sys/stat.h>

namespace ze::builder {

namespace {

// A front end's build output holds some thousand files a few folders deep.
constexpr os::TreeBounds movedTreeBounds = {.maxEntries = 100000, .maxDepth = 64};

Status checkMoveSource(const std::string& source) {
  if (auto link = os::firstLinkOnPath(source))
    return fail(fmt::format("refusing to move {}: {} is a symbolic link", source, *link));
  struct stat info {};
  // Missing: mv reports that itself.
  if (::lstat(source.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  if (auto contained = os::linksStayInside(source, movedTreeBounds); !contained)
    return fail(Error::wrap(contained.error(), "refusing to move {}: {}", source));
  return {};
}

}  // namespace

Status checkBeforeRunning(const std::string& cmdName, const std::vector<std::string>& args) {
  if (cmdName != "mv" || args.size() < 2) return {};
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (auto checked = checkMoveSource(args[i]); !checked) return checked;
  return {};
}

}  // namespace ze::builder

#include "builder/move_check.h"

#include "os/link_containment.h"

#include <sys/stat.h>

namespace ze::builder {

namespace {

// A front end's build output holds some thousand files a few folders deep.
constexpr os::TreeBounds movedTreeBounds = {.MaxEntries = 100000, .MaxDepth = 64};

// `folder`: where the relative `source` lies, empty for our working
// directory. Messages name the source as the command does.
Status checkMoveSource(const std::string& source, const std::string& folder) {
  if (auto link = os::firstLinkOnPath(source, folder))
    return fail(fmt::format("refusing to move {}: {} is a symbolic link", source, *link));
  const std::string prefix = folder.empty() ? std::string() : folder + "/";
  const std::string path = prefix + source;
  struct stat info {};
  // Missing: mv reports that itself.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  if (auto contained = os::linksStayInside(path, movedTreeBounds); !contained) {
    if (prefix.empty()) return fail(Error::wrap(contained.error(), "refusing to move {}: {}", source));
    std::string reason = contained.error().message();
    for (std::size_t at = prefix.empty() ? std::string::npos : reason.find(prefix); at != std::string::npos;
         at = reason.find(prefix, at))
      reason.erase(at, prefix.size());
    return fail(fmt::format("refusing to move {}: {}", source, reason));
  }
  return {};
}

}  // namespace

Status checkBeforeRunning(const std::string& cmdName, const std::vector<std::string>& args, const std::string& folder) {
  if (cmdName != "mv" || args.size() < 2) return {};
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    // The folder itself is taken as entering it would take it; only the
    // source's own path is looked at for links.
    const std::string& base = args[i].starts_with('/') ? std::string() : folder;
    ZE_TRY(checkMoveSource(args[i], base));
  }
  return {};
}

}  // namespace ze::builder

// Whether a folder can be handed to something that follows symbolic links
// inside it (a web server's file root, say) without leading it elsewhere.
#pragma once

#include "os/error.h"

#include <cstddef>
#include <optional>
#include <string>

namespace ze::os {

// How much of a tree is looked at before giving up on it.
struct TreeBounds {
  std::size_t MaxEntries;
  std::size_t MaxDepth;  // folders inside each other, the top one not counted
};

// Fails, naming the link, when a symbolic link inside `folder` does not
// resolve to something inside it (an absolute target, a ".." past the top,
// a target that does not exist), and when the tree is larger or deeper than
// `bounds`. Links are never followed while walking.
Status linksStayInside(const std::string& folder, const TreeBounds& bounds);

// The first leading part of the relative `path` ("a", "a/b", ... `path`
// itself) that is a symbolic link, if any. `path` is taken inside the folder
// `base` when that is not empty (the folder itself is not looked at).
std::optional<std::string> firstLinkOnPath(const std::string& path, const std::string& base = {});

}  // namespace ze::os

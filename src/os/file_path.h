// Paths as text: joined and cleaned lexically, without asking the file
// system (links are not resolved).
#pragma once

#include <string>
#include <string_view>

namespace ze::os {

// The lexically shortest path naming the same place: repeated slashes, "."
// elements and ".." after a name are removed, and so is a trailing slash.
// ".." at the root stays at the root; "" and "a/.." give ".".
std::string cleanPath(std::string_view path);

// `name` inside `folder`, with one slash between them: "bin" and "x.json"
// give "bin/x.json", "/" and "x" give "/x". Nothing else is changed.
std::string joinPath(std::string_view folder, std::string_view name);

}  // namespace ze::os

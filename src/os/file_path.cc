/*
 * Paths are handled purely as strings: cleanPath() splits at slashes, keeps the surviving parts on
 * a stack and joins them again.
 */
#include "os/file_path.h"

#include <vector>

namespace ze::os {

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Cancels a real name only; a ".." kept earlier must stay, so "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing is above the root
    }
    parts.push_back(part);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += parts[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  // An empty `folder` gains a slash as well: "" and "x" give "/x".
  if (!folder.ends_with('/')) joined += '/';
  joined += name;
  return joined;
}

}  // namespace ze::os

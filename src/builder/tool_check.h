// The tools that localbuild's commands run, looked for on PATH before the
// pass that needs them, so that a missing one is told once, with how many
// of the steps ahead it will fail, rather than in every repository's block.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ze::builder {

// How many of the coming commands run each tool: "go" -> 4.
using ToolUses = std::map<std::string, size_t, std::less<>>;

// One warning for each tool of `uses` that is not on PATH, in name order:
// "warning: swagger2pdf is not on PATH: 3 PDFs will fail". Under --update,
// git fetches as well as clones: its steps are then called updates.
std::vector<std::string> missingToolWarnings(const ToolUses& uses, bool update = false);

}  // namespace ze::builder

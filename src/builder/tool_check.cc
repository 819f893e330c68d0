/*
 * Passes over tools with no steps ahead, looks the others up on PATH and words a warning for each
 * one missing, with stepOf choosing the noun.
 */
#include "builder/tool_check.h"

#include "os/program_lookup.h"

#include <fmt/format.h>

#include <string_view>

namespace ze::builder {

namespace {

// What one run of the tool makes, singular and plural.
struct Step {
  std::string_view One;
  std::string_view Many;
};

// Only git's wording depends on `update`: a count of 1 reads "1 clone will fail" without it and "1
// update will fail" with it. A tool not named here gets "build step".
Step stepOf(std::string_view tool, bool update) {
  if (tool == "git") return update ? Step{"update", "updates"} : Step{"clone", "clones"};
  if (tool == "go") return {"program", "programs"};
  if (tool == "swagger2pdf") return {"PDF", "PDFs"};
  if (tool == "flutter") return {"front end", "front ends"};
  return {"build step", "build steps"};
}

}  // namespace

std::vector<std::string> missingToolWarnings(const ToolUses& uses, bool update) {
  std::vector<std::string> warnings;
  for (const auto& [tool, count] : uses) {
    if (count == 0 || os::lookPath(tool)) continue;
    Step step = stepOf(tool, update);
    warnings.push_back(
        fmt::format("warning: {} is not on PATH: {} {} will fail", tool, count, count == 1 ? step.One : step.Many));
  }
  return warnings;
}

}  // namespace ze::builder

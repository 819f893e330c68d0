// Suggestions for a mistyped word: a subcommand, a flag or a settings key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ze::cli {

// The edit distance of `a` and `b`, counting an insertion, a deletion, a
// substitution or a swap of two neighbours as one edit ("sever" -> "server"
// is 1, "localbiuld" -> "localbuild" is 1).
size_t editDistance(std::string_view a, std::string_view b);

// The candidate closest to `word`, when it is at most `maxDistance` edits
// away and is not `word` itself; of equal ones the first wins.
std::optional<std::string> closestMatch(std::string_view word, const std::vector<std::string>& candidates,
                                        size_t maxDistance = 2);

}  // namespace ze::cli

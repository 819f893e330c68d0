/*
 * Finds the known word nearest to a mistyped one: closestMatch measures each candidate with
 * editDistance and keeps the nearest within the limit.
 */
#include "cli/did_you_mean.h"

#include <algorithm>

namespace ze::cli {

// Optimal string alignment over three rows: the words are command-line
// words and keys, a few dozen bytes at most.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> twoBack(b.size() + 1);
  std::vector<size_t> previous(b.size() + 1);
  std::vector<size_t> current(b.size() + 1);
  // Row 0: reaching the first j bytes of b from nothing takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      // Two swapped neighbours cost one edit on top of the distance two rows and two columns back:
      // "ab" to "ba" is 0 + 1, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        current[j] = std::min(current[j], twoBack[j - 2] + 1);
    }
    // The rows rotate; the oldest becomes current and is overwritten.
    std::swap(twoBack, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::optional<std::string> closestMatch(std::string_view word, const std::vector<std::string>& candidates,
                                        size_t maxDistance) {
  std::optional<std::string> best;
  // Starting one above the limit lets the strict comparison below enforce both the limit and
  // first-wins.
  size_t bestDistance = maxDistance + 1;
  for (const std::string& candidate : candidates) {
    if (candidate == word) continue;
    size_t distance = editDistance(word, candidate);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = candidate;
    }
  }
  return best;
}

}  // namespace ze::cli

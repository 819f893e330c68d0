// Turns nested tables into the flat map of settings: each table's name is
// joined to the key of the table around it with ".", lower-cased. The
// formats that nest (YAML, JSON, TOML, HCL) all go through it, so they share
// one key rule and one nesting limit, which keeps a hostile file from
// exhausting the stack of a recursive reader or the memory of a deep key.
#pragma once

#include "config/formats.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ze::config {

// Tables nested inside each other, the document's own table counting.
inline constexpr std::size_t maxNesting = 1000;

class Flattener {
 public:
  explicit Flattener(ConfigValues& out) : out_(out) {}

  // Enters the table `name` of the current one. False, entering nothing,
  // when that would nest more than maxNesting deep.
  [[nodiscard]] bool enter(std::string_view name);
  // Enters a level that has no key of its own and keeps nothing set inside
  // it (an HCL list: checked, but not a setting), under the same limit.
  [[nodiscard]] bool enterDiscarded();
  // Leaves the level entered last.
  void leave();

  // Sets `name` of the current table to `value`; the later of two wins.
  void set(std::string_view name, std::string value);

 private:
  struct Level {
    std::size_t KeyLength;  // of key_ before this level's name was added
    bool Discarded;
  };
  bool tooDeep() const { return levels_.size() + 1 >= maxNesting; }
  bool discarding() const { return !levels_.empty() && levels_.back().Discarded; }
  void appendName(std::string_view name);

  ConfigValues& out_;
  std::string key_;  // of the current table
  std::vector<Level> levels_;
};

}  // namespace ze::config

/*
 * Keeps one key string for the current table and a stack of earlier lengths, so leaving a table
 * just cuts the key back.
 */
#include "config/flattener.h"

#include "os/text/ascii_case.h"

namespace ze::config {

void Flattener::appendName(std::string_view name) {
  if (!key_.empty()) key_.push_back('.');
  key_ += os::asciiLower(name);
}

bool Flattener::enter(std::string_view name) {
  if (tooDeep()) return false;
  // A table inside a discarded level takes over the flag, because discarding looks only at the
  // innermost level.
  const bool discarded = discarding();
  levels_.push_back({key_.size(), discarded});
  appendName(name);
  return true;
}

bool Flattener::enterDiscarded() {
  if (tooDeep()) return false;
  levels_.push_back({key_.size(), true});
  return true;
}

void Flattener::leave() {
  key_.resize(levels_.back().KeyLength);
  levels_.pop_back();
}

void Flattener::set(std::string_view name, std::string value) {
  if (discarding()) return;
  const std::size_t length = key_.size();
  appendName(name);
  out_[key_] = std::move(value);
  key_.resize(length);
}

}  // namespace ze::config

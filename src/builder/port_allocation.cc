#include "builder/port_allocation.h"

#include <set>

namespace ze::builder {

int PortBook::offer(const std::string& name) const {
  if (!keeping_) return next_;
  if (auto held = held_.find(name); held != held_.end()) return held->second;
  std::set<int> taken;
  for (const auto& [holder, port] : held_) taken.insert(port);
  int port = next_;
  while (taken.contains(port)) ++port;
  return port;
}

void PortBook::take(const std::string& name, int port) {
  held_[name] = port;
  if (!keeping_) next_ = port + 1;
}

std::optional<int> PortBook::release(const std::string& name) {
  auto held = held_.find(name);
  if (held == held_.end()) return std::nullopt;
  int port = held->second;
  held_.erase(held);
  return port;
}

std::optional<int> PortBook::heldBy(const std::string& name) const {
  auto held = held_.find(name);
  if (held == held_.end()) return std::nullopt;
  return held->second;
}

}  // namespace ze::builder

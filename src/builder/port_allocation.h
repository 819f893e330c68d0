// Handing out the services' ports. A fresh build counts up from the first
// port, one per service in list order. An update keeps each repository's
// port from the last run and gives a new service the lowest port that no
// repository of the workspace holds, so adding, removing or reordering
// repositories moves no other service.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace ze::builder {

class PortBook {
 public:
  // Counting up from `first`, as a fresh build does.
  static PortBook counting(int first) { return {first, false, {}}; }
  // Keeping the ports in `held` (repository name -> port).
  static PortBook keeping(int first, std::map<std::string, int> held) { return {first, true, std::move(held)}; }

  // The port `name` gets if it turns out to be a service.
  int offer(const std::string& name) const;
  // `name` is a service on `port` (the one offered).
  void take(const std::string& name, int port);
  // `name` is no service any more; its port may go to another. The port it
  // held, if any.
  std::optional<int> release(const std::string& name);
  std::optional<int> heldBy(const std::string& name) const;

 private:
  PortBook(int first, bool keeping, std::map<std::string, int> held)
      : next_(first), keeping_(keeping), held_(std::move(held)) {}

  int next_;  // counting: the next port; keeping: the lowest one considered
  bool keeping_;
  std::map<std::string, int> held_;
};

}  // namespace ze::builder

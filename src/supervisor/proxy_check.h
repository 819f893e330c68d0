// The proxy's routes for `localrun --follow`, shown only when the proxy
// answers: a connect to its port on 127.0.0.1 is begun without waiting and
// its end is taken from the run's loop, so the loop that acts on signals
// never waits for it. A connect not over after `patience` counts as no
// answer; then one line says how to start the proxy instead.
#pragma once

#include "io/child_watch.h"
#include "os/unique_fd.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ze::supervisor {

class ProxyCheck {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto patience = std::chrono::seconds(1);

  ProxyCheck(io::ChildWatch& watch, int port, std::vector<std::string> routes);
  ~ProxyCheck();
  ProxyCheck(const ProxyCheck&) = delete;
  ProxyCheck& operator=(const ProxyCheck&) = delete;

  // Logs the routes, or the line that the proxy is not running, once the
  // answer is known or the patience is over: true then, and the check is done.
  bool reportIfKnown(Clock::time_point now);
  std::optional<Clock::time_point> nextDeadline() const;

 private:
  void stopWatching();

  io::ChildWatch& watch_;
  std::vector<std::string> routes_;
  os::UniqueFd socket_;  // while the connect is pending
  bool watched_ = false;
  std::optional<bool> answered_;
  Clock::time_point giveUpAt_;
};

}  // namespace ze::supervisor

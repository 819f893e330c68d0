// Whether a service listens yet (`localrun --follow`): for each started
// service whose rewritten config (bin/SHORT.json) names a "port", the loop
// tries to connect to 127.0.0.1:PORT without ever waiting on a connect, and
// says when it succeeds. Between tries the wait grows from 50 ms to 1 s;
// a service not ready after the timeout is given up on and named.
#pragma once

#include "os/unique_fd.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ze::supervisor {

// The "port" of the config that `localbuild` wrote for entry `program`
// (SHORT.json in the current folder, SHORT being the name without its
// first three bytes); nullopt without a readable one.
std::optional<int> configuredPort(const std::string& program);

class ReadinessProbes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds firstPause{50};
  static constexpr std::chrono::milliseconds maxPause{1000};

  explicit ReadinessProbes(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // Probes `port` for the service from now on, unless it is probed already.
  void add(const std::string& name, int port);
  // Makes the tries that are due, logging each service found ready and each
  // given up on.
  void probeDue(Clock::time_point now);
  std::optional<Clock::time_point> nextDeadline() const;
  // Every probe has succeeded or been given up on (and there was one).
  bool settled() const;
  std::vector<std::string> notReady() const;

 private:
  struct Probe {
    std::string Name;
    int Port;
    Clock::time_point Started;
    Clock::time_point Due;
    std::chrono::milliseconds Pause = firstPause;
    os::UniqueFd Connecting;  // a connect still in progress
    bool Ready = false;
    bool GaveUp = false;
  };
  bool attempt(Probe& probe);

  std::chrono::milliseconds timeout_;
  std::vector<Probe> probes_;
};

}  // namespace ze::supervisor

// Whether a service listens yet (`localrun --follow`): for each started
// service whose rewritten config (bin/SHORT.json) names a "port", the loop
// looks for a socket listening on that port that the service or one of its
// descendants holds, and says when it finds one. A listener that belongs to
// any other process does not count. Between looks the wait grows from 50 ms
// to 1 s; a service not ready after the timeout is given up on and named,
// and one that ends first is named at its end and waited for no more (its
// restart, if any, is waited for anew). Once each is ready, given up on or
// ended, one line tells how many of them are ready.
#pragma once

#include "os/process.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ze::supervisor {

// The "port" of the config that `localbuild` wrote for entry `program`
// (SHORT.json in the current folder, SHORT being the name without its
// first three bytes); nullopt without a readable one.
std::optional<int> configuredPort(const std::string& program);

// Before `program` starts: logs which process holds its `port` already,
// when one listens there.
void reportPortInUse(const std::string& program, int port);

class ReadinessProbes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds firstPause{50};
  static constexpr std::chrono::milliseconds maxPause{1000};

  explicit ReadinessProbes(std::chrono::milliseconds timeout) : timeout_(timeout), begun_(Clock::now()) {}

  // Probes `port` for the service from now on; for a service probed
  // already (started again), the new process is looked at instead.
  void add(const std::string& name, int port, std::shared_ptr<const os::Child> service);
  // Makes the tries that are due, logging each service found ready and each
  // given up on.
  void probeDue(Clock::time_point now);
  // The service process `service` ended, as `ending` says ("exit status 1"):
  // named once when it was not ready, and no longer probed.
  void ended(const os::Child& service, const std::string& ending);
  std::optional<Clock::time_point> nextDeadline() const;
  // Every probe has succeeded or been given up on (and there was one).
  bool settled() const;
  std::vector<std::string> notReady() const;
  // "Platform ready in 3.2s: 11 of 12 services ready, not ready: ze-mail",
  // the time counted from the start of the run.
  std::string platformLine(Clock::time_point now) const;

 private:
  struct Probe {
    std::string Name;
    int Port;
    std::shared_ptr<const os::Child> Service;
    Clock::time_point Started;
    Clock::time_point Due;
    std::chrono::milliseconds Pause = firstPause;
    bool Ready = false;
    bool GaveUp = false;
    bool Ended = false;
  };

  std::chrono::milliseconds timeout_;
  Clock::time_point begun_;
  std::vector<Probe> probes_;
};

}  // namespace ze::supervisor

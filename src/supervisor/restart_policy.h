// When a service that ended is started again (`localrun --restart`): after
// a failure only, or after any end, at most `maxRestarts` times per
// service, each after a wait that starts at one second and doubles up to
// thirty. A start that stayed up for a minute was a good one: the wait
// after it starts from one second again.
#pragma once

#include <chrono>
#include <optional>

namespace ze::supervisor {

enum class RestartPolicy { no, onFailure, always };

struct RestartPlan {
  int Attempt;  // 1 for the first restart
  std::chrono::milliseconds Delay;
};

class RestartBackoff {
 public:
  static constexpr std::chrono::milliseconds firstDelay{1000};
  static constexpr std::chrono::milliseconds maxDelay{30000};
  static constexpr std::chrono::milliseconds steadyUptime{60000};

  // The restart after an end (`failed` or not) of a start that was up for
  // `uptime`, or nullopt when there is none.
  std::optional<RestartPlan> next(RestartPolicy policy, bool failed, int maxRestarts, std::chrono::milliseconds uptime);

 private:
  int restarts_ = 0;
  std::chrono::milliseconds delay_ = firstDelay;
};

}  // namespace ze::supervisor

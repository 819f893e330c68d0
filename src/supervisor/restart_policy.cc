/*
 * Decides whether an ended service is started again and after what wait; the count and the next
 * wait are kept from call to call.
 */
#include "supervisor/restart_policy.h"

#include <algorithm>

namespace ze::supervisor {

std::optional<RestartPlan> RestartBackoff::next(RestartPolicy policy, bool failed, int maxRestarts,
                                                std::chrono::milliseconds uptime) {
  bool wanted = policy == RestartPolicy::always || (policy == RestartPolicy::onFailure && failed);
  if (!wanted || restarts_ >= maxRestarts) return std::nullopt;
  // Only the wait is reset; the count of restarts goes on.
  if (uptime >= steadyUptime) delay_ = firstDelay;
  RestartPlan plan{++restarts_, delay_};
  // Successive waits are 1, 2, 4, 8, 16, 30 and 30 seconds.
  delay_ = std::min(delay_ * 2, maxDelay);
  return plan;
}

}  // namespace ze::supervisor

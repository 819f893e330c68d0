// A cancellable context for child processes. Once cancelled it stays
// cancelled, and its descriptor stays readable, so any number of pollers see
// it. Starts bound to it are gated: cancel() waits for starts under way, and
// no bound start begins afterwards. So when cancel() returns, every child that
// will ever exist has been created and published.
#pragma once

#include "os/unique_fd.h"

#include <atomic>
#include <optional>
#include <shared_mutex>
#include <type_traits>

namespace ze::os {

class CancelContext {
 public:
  CancelContext();
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Readable once cancelled.
  int fd() const { return event_.get(); }

  // Runs `start` unless the context is cancelled; cancel() cannot complete
  // while it runs. Returns nullopt when cancelled.
  template <typename F>
  std::optional<std::invoke_result_t<F>> startUnlessCancelled(F&& start) {
    std::shared_lock gate(gate_);
    if (cancelled_) return std::nullopt;
    return start();
  }

 private:
  std::shared_mutex gate_;
  std::atomic<bool> cancelled_{false};
  UniqueFd event_;
};

}  // namespace ze::os

#include "os/cancellation.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace ze::os {

CancelContext::CancelContext() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!event_) throw std::runtime_error("eventfd: cannot create the cancellation descriptor");
}

void CancelContext::cancel() {
  // Set before the gate is taken: starts that come later give up at once
  // instead of keeping the gate busy, so only the starts under way are
  // waited for.
  if (cancelled_.exchange(true)) return;
  std::unique_lock gate(gate_);
  // Never read back: the descriptor stays readable for every poller.
  std::uint64_t one = 1;
  (void)!::write(event_.get(), &one, sizeof one);
}

}  // namespace ze::os

/*
 * Begins one connect to a local port and turns its outcome into log lines. The constructor either
 * has the answer at once or leaves the socket on the loop, whose callback fills `answered_`;
 * reportIfKnown() then logs the result, and nextDeadline() gives the time to call it.
 */
#include "supervisor/proxy_check.h"

#include "os/local_port.h"
#include "os/logger.h"

#include <sys/epoll.h>

namespace ze::supervisor {

ProxyCheck::ProxyCheck(io::ChildWatch& watch, int port, std::vector<std::string> routes)
    : watch_(watch), routes_(std::move(routes)), giveUpAt_(Clock::now() + patience) {
  os::LocalConnect attempt = os::beginLocalConnect(port);
  if (attempt.Now != os::LocalConnect::State::pending) {
    answered_ = attempt.Now == os::LocalConnect::State::connected;
    return;
  }
  socket_ = std::move(attempt.Socket);
  // Writable, or failed, once the handshake is over either way.
  watched_ = watch_
                 .watchDescriptor(socket_.get(), EPOLLOUT,
                                  [this](std::uint32_t) {
                                    answered_ = os::connectSucceeded(socket_.get());
                                    stopWatching();
                                  })
                 .has_value();
  if (!watched_) answered_ = false;
}

ProxyCheck::~ProxyCheck() { stopWatching(); }

void ProxyCheck::stopWatching() {
  // The watch ends before the socket closes, while the descriptor is still valid. With `watched_`
  // false this is skipped, so the callback, the report and the destructor can each call here.
  if (watched_) watch_.unwatchDescriptor(socket_.get());
  watched_ = false;
  socket_.reset();
}

bool ProxyCheck::reportIfKnown(Clock::time_point now) {
  if (!answered_ && now < giveUpAt_) return false;
  stopWatching();
  // When the patience ran out `answered_` is still empty, which counts as no answer.
  if (answered_.value_or(false)) {
    for (const auto& route : routes_) os::logger::log(route);
  } else {
    os::logger::log("Caddy is not running: start it with \"caddy run\" in bin/");
  }
  return true;
}

std::optional<ProxyCheck::Clock::time_point> ProxyCheck::nextDeadline() const {
  // Due at once, so that a known answer does not wait out the patience.
  if (answered_) return Clock::now();
  return giveUpAt_;
}

}  // namespace ze::supervisor

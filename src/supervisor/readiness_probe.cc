#include "supervisor/readiness_probe.h"

#include "json/reader.h"
#include "os/duration_text.h"
#include "os/logger.h"
#include "os/printable.h"
#include "os/read_file.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace ze::supervisor {

namespace {

// A service config is a few hundred bytes; one far larger is not read.
constexpr size_t maxConfigSize = 1 << 20;

std::string seconds(std::chrono::steady_clock::duration elapsed) {
  return fmt::format("{:.1f}s", std::chrono::duration<double>(elapsed).count());
}

}  // namespace

std::optional<int> configuredPort(const std::string& program) {
  if (program.size() <= 3) return std::nullopt;
  auto text = os::readFile(program.substr(3) + ".json", maxConfigSize);
  if (!text) return std::nullopt;
  auto document = json::parse(*text);
  if (!document || !document->isObject()) return std::nullopt;
  const auto& object = std::get<json::Object>(document->Data);
  auto port = object.find("port");
  if (port == object.end() || !port->second.isNumber()) return std::nullopt;
  double number = std::get<double>(port->second.Data);
  if (number < 1 || number > 65535 || std::floor(number) != number) return std::nullopt;
  return static_cast<int>(number);
}

void ReadinessProbes::add(const std::string& name, int port) {
  for (const auto& probe : probes_)
    if (probe.Name == name) return;
  auto now = Clock::now();
  probes_.push_back(Probe{name, port, now, now, firstPause, os::UniqueFd(), false, false});
}

// One try: true once connected. A connect that is still in progress is
// looked at on the next try, never waited for.
bool ReadinessProbes::attempt(Probe& probe) {
  if (probe.Connecting) {
    pollfd writable{probe.Connecting.get(), POLLOUT, 0};
    if (::poll(&writable, 1, 0) == 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    bool connected = ::getsockopt(probe.Connecting.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    probe.Connecting.reset();
    return connected;
  }
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(probe.Port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno == EINPROGRESS) probe.Connecting = std::move(fd);
  return false;
}

void ReadinessProbes::probeDue(Clock::time_point now) {
  for (auto& probe : probes_) {
    if (probe.Ready || probe.GaveUp || now < probe.Due) continue;
    if (attempt(probe)) {
      probe.Ready = true;
      os::logger::logf("{} ready on port {} after {}", os::printable(probe.Name), probe.Port,
                       seconds(now - probe.Started));
    } else if (now - probe.Started >= timeout_) {
      probe.GaveUp = true;
      probe.Connecting.reset();
      os::logger::logf("{} not ready on port {} after {}", os::printable(probe.Name), probe.Port,
                       os::describeDuration(timeout_));
    } else {
      probe.Due = now + probe.Pause;
      probe.Pause = std::min(probe.Pause * 2, maxPause);
    }
  }
}

std::optional<ReadinessProbes::Clock::time_point> ReadinessProbes::nextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& probe : probes_)
    if (!probe.Ready && !probe.GaveUp) next = next ? std::min(*next, probe.Due) : probe.Due;
  return next;
}

bool ReadinessProbes::settled() const {
  return !probes_.empty() &&
         std::all_of(probes_.begin(), probes_.end(), [](const Probe& p) { return p.Ready || p.GaveUp; });
}

std::vector<std::string> ReadinessProbes::notReady() const {
  std::vector<std::string> names;
  for (const auto& probe : probes_)
    if (!probe.Ready) names.push_back(probe.Name);
  return names;
}

}  // namespace ze::supervisor

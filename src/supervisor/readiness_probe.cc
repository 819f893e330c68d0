/*
 * Finds out when services begin to listen on their configured ports, by looking at sockets and
 * their holders instead of connecting. configuredPort() and reportPortInUse() serve the time
 * before a start; ReadinessProbes then keeps one probe per service name, which waits until it is
 * ready, given up on or ended. nextDeadline() gives the time of the next probeDue(), and once
 * settled() holds, platformLine() sums up the result.
 */
#include "supervisor/readiness_probe.h"

#include "json/reader.h"
#include "os/listening_sockets.h"
#include "os/logger.h"
#include "os/process_tree.h"
#include "os/read_file.h"
#include "os/text/duration_text.h"
#include "os/text/printable.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

namespace ze::supervisor {

namespace {

// A service config is a few hundred bytes; one far larger is not read.
constexpr size_t maxConfigSize = 1 << 20;

std::string seconds(std::chrono::steady_clock::duration elapsed) {
  return fmt::format("{:.1f}s", std::chrono::duration<double>(elapsed).count());
}

// What one round of probes reads of /proc, once for all of them: the
// listening sockets, and the processes' parents when a listener is not the
// service's own.
struct Look {
  std::vector<os::ListeningSocket> Listening = os::listeningSockets();
  std::optional<os::ProcessTree> Tree;
};

// Whether `service`, still running, or one of its descendants holds a
// socket listening on `port`. The service itself is looked at first: it
// is the usual listener, and it costs no look at every process.
bool listens(int port, const os::Child* service, Look& look) {
  auto inodes = os::inodesOnPort(look.Listening, port);
  // The PID of a reaped process may already belong to another one, so it is not looked up.
  if (inodes.empty() || !service || service->reaped()) return false;
  if (os::holdsSocket(service->pid(), inodes)) return true;
  // Read at most once a round, when the first listener turns out not to be the service itself.
  if (!look.Tree) look.Tree = os::ProcessTree::read();
  auto descendants = look.Tree->descendantsOf(service->pid());
  return std::any_of(descendants.begin(), descendants.end(), [&](pid_t pid) { return os::holdsSocket(pid, inodes); });
}

}  // namespace

std::optional<int> configuredPort(const std::string& program) {
  // "ze-mail" reads "mail.json"; a name of three bytes or fewer leaves nothing to name the config
  // by.
  if (program.size() <= 3) return std::nullopt;
  auto text = os::readFile(program.substr(3) + ".json", maxConfigSize);
  if (!text) return std::nullopt;
  auto document = json::parse(*text);
  if (!document || !document->isObject()) return std::nullopt;
  const auto& object = std::get<json::Object>(document->Data);
  auto port = object.find("port");
  if (port == object.end() || !port->second.isNumber()) return std::nullopt;
  double number = std::get<double>(port->second.Data);
  // JSON numbers arrive as doubles: 46000 passes, while 0, 70000 and 46000.5 are refused before
  // the cast.
  if (number < 1 || number > 65535 || std::floor(number) != number) return std::nullopt;
  return static_cast<int>(number);
}

void reportPortInUse(const std::string& program, int port) {
  auto inodes = os::inodesOnPort(os::listeningSockets(), port);
  if (inodes.empty()) return;
  auto holder = os::socketHolder(inodes);
  // The port is taken even when no holder is found for its socket, so that is still reported.
  if (!holder) {
    os::logger::logf("port {} of {} is already in use by a process that cannot be identified", port,
                     os::printable(program));
    return;
  }
  os::logger::logf("port {} of {} is already in use by PID {} ({})", port, os::printable(program), *holder,
                   os::printable(os::processName(*holder)));
}

void ReadinessProbes::add(const std::string& name, int port, std::shared_ptr<const os::Child> service) {
  auto now = Clock::now();
  for (auto& probe : probes_)
    if (probe.Name == name) {
      // Only the process changes for a probe that has not ended: one still waiting keeps its start
      // time and pause, and one that is ready or given up on stays so.
      probe.Service = std::move(service);
      // A restart after an end before readiness is a new chance.
      if (probe.Ended) probe = Probe{name, port, std::move(probe.Service), now, now, firstPause};
      return;
    }
  probes_.push_back(Probe{name, port, std::move(service), now, now, firstPause});
}

void ReadinessProbes::probeDue(Clock::time_point now) {
  std::optional<Look> look;
  for (auto& probe : probes_) {
    if (probe.Ready || probe.GaveUp || probe.Ended || now < probe.Due) continue;
    // Made for the first probe that is due, so a round with none due reads nothing, and the others
    // share the same snapshot.
    if (!look) look.emplace();
    // Looked at before the timeout is checked, so a service found listening on a late look still
    // counts as ready.
    if (listens(probe.Port, probe.Service.get(), *look)) {
      probe.Ready = true;
      os::logger::logf("{} ready on port {} after {}", os::printable(probe.Name), probe.Port,
                       seconds(now - probe.Started));
    } else if (now - probe.Started >= timeout_) {
      probe.GaveUp = true;
      os::logger::logf("{} not ready on port {} after {}", os::printable(probe.Name), probe.Port,
                       os::describeDuration(timeout_));
    } else {
      // Looks fall at about 0, 50, 150, 350, 750 and 1550 ms. The timeout is checked only at a
      // look, so with one of 1000 ms the service is given up on at 1550 ms.
      probe.Due = now + probe.Pause;
      probe.Pause = std::min(probe.Pause * 2, maxPause);
    }
  }
}

void ReadinessProbes::ended(const os::Child& service, const std::string& ending) {
  // Matched by the process object, not by name: the end of an earlier process leaves a probe alone
  // that add() has given a new one.
  for (auto& probe : probes_)
    if (probe.Service.get() == &service && !probe.Ready && !probe.GaveUp && !probe.Ended) {
      probe.Ended = true;
      os::logger::logf("{} ended before it was ready: {}", os::printable(probe.Name), os::printable(ending));
    }
}

std::optional<ReadinessProbes::Clock::time_point> ReadinessProbes::nextDeadline() const {
  std::optional<Clock::time_point> next;
  // Probes that are done set no deadline; with none waiting the result is nullopt.
  for (const auto& probe : probes_)
    if (!probe.Ready && !probe.GaveUp && !probe.Ended) next = next ? std::min(*next, probe.Due) : probe.Due;
  return next;
}

bool ReadinessProbes::settled() const {
  // std::all_of holds for an empty list, so a run without probes needs the first test.
  return !probes_.empty() &&
         std::all_of(probes_.begin(), probes_.end(), [](const Probe& p) { return p.Ready || p.GaveUp || p.Ended; });
}

std::vector<std::string> ReadinessProbes::notReady() const {
  std::vector<std::string> names;
  // Names the probes still waiting too, not only those given up on or ended.
  for (const auto& probe : probes_)
    if (!probe.Ready) names.push_back(probe.Name);
  return names;
}

std::string ReadinessProbes::platformLine(Clock::time_point now) const {
  auto late = notReady();
  std::string line = fmt::format("Platform ready in {}: {} of {} services ready", seconds(now - begun_),
                                 probes_.size() - late.size(), probes_.size());
  if (!late.empty()) line += os::printable(fmt::format(", not ready: {}", fmt::join(late, ", ")));
  return line;
}

}  // namespace ze::supervisor

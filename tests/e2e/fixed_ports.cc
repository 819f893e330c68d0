/*
 * Gives a test its fixed ports by moving the calling thread into a fresh network namespace, where
 * nothing else can hold them. When that is refused, it stays on the machine's network, waits for a
 * machine-wide file lock and probes each port. Failures that rule the test out end up as text in
 * skipReason_ rather than as exceptions. The destructor undoes either path, and must run on the
 * constructing thread, since unshare and setns change only the caller's namespace.
 */
#include "fixed_ports.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace ze::e2e {
namespace {

// Shared by every user's runs on the machine: created readable by all, and
// flock works on a descriptor opened for reading.
constexpr std::string_view lockName = "ze-local-fixed-ports.lock";

std::string systemError(const char* call) { return fmt::format("{}: {}", call, std::strerror(errno)); }

// A new namespace has loopback, down.
bool bringLoopbackUp(std::string& error) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    error = systemError("socket");
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0;
  // The current flags are read first so that setting IFF_UP keeps the others.
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
  }
  // Formatted before close, which may overwrite errno.
  if (!up) error = systemError("ioctl(lo, IFF_UP)");
  ::close(sock);
  return up;
}

// Binding the port on every address is the test of whether anything holds
// it; SO_REUSEADDR lets connections of the past (TIME_WAIT) pass.
bool portIsFree(int port) {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Failing to get a socket counts as the port being busy.
  if (sock < 0) return false;
  int on = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool free = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(sock);
  return free;
}

}  // namespace

FixedPorts::FixedPorts(std::vector<int> ports) {
  // Must be opened before unshare: afterwards the same path names the new namespace, and the way
  // back is lost.
  machineNetwork_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (machineNetwork_ < 0) {
    useMachineNetwork(ports, systemError("open /proc/thread-self/ns/net"));
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    useMachineNetwork(ports, systemError("unshare(CLONE_NEWNET)"));
    return;
  }
  // Set before loopback is tried, so the destructor switches back even if that fails.
  private_ = true;
  if (std::string error; !bringLoopbackUp(error)) skipReason_ = "no loopback in the test's own network: " + error;
}

void FixedPorts::useMachineNetwork(const std::vector<int>& ports, const std::string& whyNotPrivate) {
  std::string lockPath = (std::filesystem::temp_directory_path() / lockName).string();
  lock_ = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (lock_ >= 0) ::fchmod(lock_, 0644);  // past the mask; fails, harmlessly, on another user's file
  // Blocks until the current holder closes its descriptor; the lock then lasts for this object's
  // lifetime, covering the probe and the test itself.
  if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) {
    skipReason_ =
        fmt::format("cannot take the lock {} for ports {}: {}", lockPath, fmt::join(ports, ", "), std::strerror(errno));
    return;
  }
  // Stops at the first busy port, still holding the lock until destruction.
  for (int port : ports) {
    if (portIsFree(port)) continue;
    skipReason_ = fmt::format(
        "port {} is busy on this machine (a running demo or another program holds it), and this test needs ports {} "
        "and cannot have a network of its own ({}; run the tests as root to get one)",
        port, fmt::join(ports, ", "), whyNotPrivate);
    return;
  }
}

FixedPorts::~FixedPorts() {
  if (private_ && ::setns(machineNetwork_, CLONE_NEWNET) != 0)
    fmt::print(stderr, "FixedPorts: cannot return to the machine's network: {}\n", std::strerror(errno));
  if (machineNetwork_ >= 0) ::close(machineNetwork_);
  if (lock_ >= 0) ::close(lock_);  // releases the lock
}

}  // namespace ze::e2e

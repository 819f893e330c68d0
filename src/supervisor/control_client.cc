/*
 * Sends a single request to a workspace's localrun over its control socket and hands back the
 * parsed answer. The runtime folder is opened first, then the socket inside it is connected, the
 * encoded request is written whole, and bytes are collected up to a newline for
 * parseControlAnswer. Failures before a connection exists that show nobody is listening become an
 * empty optional; anything that goes wrong later is an error.
 */
#include "supervisor/control_client.h"

#include "os/unix_socket.h"
#include "supervisor/workspace_locator.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace ze::supervisor {

namespace {

// A status of thousands of services stays far below this.
constexpr size_t maxAnswerSize = 64 << 20;

// ENOENT means there is no socket file, ECONNREFUSED that a socket file is there but nobody
// listens on it, ENOTDIR that a part of the path is no folder.
bool meansNoRun(int code) { return code == ENOENT || code == ECONNREFUSED || code == ENOTDIR; }

Result<std::string> readAnswer(int fd, std::optional<std::chrono::milliseconds> patience) {
  std::string received;
  // The time counts from here, after the request has been sent, and covers the whole answer rather
  // than each read.
  auto deadline = std::chrono::steady_clock::now() + patience.value_or(std::chrono::milliseconds(0));
  char chunk[16 << 10];
  while (received.find('\n') == std::string::npos) {
    if (received.size() > maxAnswerSize) return fail("the answer is too long");
    int timeout = -1;
    if (patience) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A negative timeout would make poll wait forever, so a deadline already passed becomes 0.
      timeout = static_cast<int>(std::max<long>(left.count(), 0));
    }
    pollfd readable{fd, POLLIN, 0};
    int ready = ::poll(&readable, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return fail("localrun did not answer in time");
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno(errno, "read", "control socket"));
    if (n == 0) return fail("localrun closed the connection without an answer");
    received.append(chunk, static_cast<size_t>(n));
  }
  // Drops the newline and whatever came after it.
  received.resize(received.find('\n'));
  return received;
}

// Without SIGPIPE: a run that went away is an error to tell, not our end.
Status sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno(errno, "write", "control socket"));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::optional<json::Value>> askLocalrun(const std::string& workspace, const ControlRequest& request,
                                               std::optional<std::chrono::milliseconds> patience) {
  auto folder = openRuntimeFolder(workspace);
  if (!folder) {
    // errno still has to be the one openRuntimeFolder left, so it is looked at before any other
    // call.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<json::Value>();
    return fail(folder.error());
  }
  auto connection = os::connectUnix(folder->get(), controlSocketName);
  if (!connection) {
    if (meansNoRun(errno)) return std::optional<json::Value>();
    return fail(connection.error());
  }
  ZE_TRY(sendAll(connection->get(), encodeControlRequest(request)));
  ZE_TRY_ASSIGN(std::string line, readAnswer(connection->get(), patience));
  auto answer = parseControlAnswer(line);
  if (!answer) return fail(answer.error());
  return std::optional<json::Value>(std::move(*answer));
}

}  // namespace ze::supervisor

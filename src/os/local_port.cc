/*
 * Starts a non-blocking TCP connect to the loopback and sorts the outcome into connected, refused
 * or pending. Only a pending attempt keeps its socket, whose error code is read once the socket is
 * writable.
 */
#include "os/local_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <cstdint>

namespace ze::os {

LocalConnect beginLocalConnect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return {LocalConnect::State::connected, {}};
  if (errno != EINPROGRESS) return {};
  return {LocalConnect::State::pending, std::move(fd)};
}

// Reading SO_ERROR also clears it, so ask once per attempt: a second call would find 0 even after
// a failure.
bool connectSucceeded(int socket) {
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool acceptsLocalConnections(int port) {
  LocalConnect attempt = beginLocalConnect(port);
  if (attempt.Now != LocalConnect::State::pending) return attempt.Now == LocalConnect::State::connected;
  // On the loopback the handshake is over by now, or the port is closed.
  pollfd writable{attempt.Socket.get(), POLLOUT, 0};
  // A failed connect makes the socket writable too, so poll alone does not prove success.
  return ::poll(&writable, 1, 0) == 1 && connectSucceeded(attempt.Socket.get());
}

}  // namespace ze::os

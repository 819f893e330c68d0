/*
 * Opens, connects and accepts Unix stream sockets and asks who the peer is. Listening and
 * connecting build the same kind of address from the folder descriptor, which therefore has to
 * stay open during the call. A new socket is held by a UniqueFd from the start, so an early return
 * closes it.
 */
#include "os/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ze::os {

namespace {

Result<sockaddr_un> addressOf(int folderFd, std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = fmt::format("/proc/self/fd/{}/{}", folderFd, name);
  // The path needs room for its final NUL, so at most 107 characters fit in the 108 bytes. For
  // descriptor 7 the prefix takes 16 of them, which leaves 91 for the name.
  if (path.size() >= sizeof address.sun_path) return fail(fmt::format("socket name too long: {}", name));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

Result<UniqueFd> newSocket(int flags) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!fd) return fail(Error::fromErrno(errno, "socket", "unix"));
  return fd;
}

}  // namespace

Result<UniqueFd> listenUnix(int folderFd, std::string_view name, int backlog) {
  ZE_TRY_ASSIGN(sockaddr_un address, addressOf(folderFd, name));
  ZE_TRY_ASSIGN(UniqueFd fd, newSocket(SOCK_NONBLOCK));
  // A failed bind returns without unlinking, since an entry of that name may belong to another
  // socket.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(Error::fromErrno(errno, "bind", name));
  // Before any connection is taken; the folder's own mode keeps others out
  // of the moment between bind and chmod.
  if (::fchmodat(folderFd, std::string(name).c_str(), S_IRUSR | S_IWUSR, 0) != 0 || ::listen(fd.get(), backlog) != 0) {
    // Saved first because unlinkat may overwrite errno. The entry was made by this bind, and left
    // behind it would make the next one fail with EADDRINUSE.
    int code = errno;
    (void)::unlinkat(folderFd, std::string(name).c_str(), 0);
    return fail(Error::fromErrno(code, "listen", name));
  }
  return fd;
}

Result<UniqueFd> connectUnix(int folderFd, std::string_view name) {
  ZE_TRY_ASSIGN(sockaddr_un address, addressOf(folderFd, name));
  ZE_TRY_ASSIGN(UniqueFd fd, newSocket(0));
  int result = 0;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return fail(Error::fromErrno(errno, "connect", name));
  return fd;
}

Result<UniqueFd> acceptUnix(int listenFd) {
  UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (fd) return fd;
  // None of these means that the listener is broken. The caller gets a successful result holding
  // an empty descriptor and has to test for that before using it.
  if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return UniqueFd();
  return fail(Error::fromErrno(errno, "accept", "unix"));
}

Result<PeerCredentials> peerCredentials(int socketFd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return fail(Error::fromErrno(errno, "getsockopt", "SO_PEERCRED"));
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

}  // namespace ze::os

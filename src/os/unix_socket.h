// Unix stream sockets named by a folder descriptor and an entry name. The
// address goes through /proc/self/fd/N/NAME, so a socket in a folder of any
// path length can be bound and reached (sun_path holds 108 bytes), and the
// folder, once opened without following links, cannot be swapped for
// another under the caller.
#pragma once

#include "os/error.h"
#include "os/unique_fd.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace ze::os {

// Binds and listens on NAME in the folder `folderFd`, non-blocking and
// closed on exec, with the entry's mode set to 0600. Fails when NAME
// exists.
Result<UniqueFd> listenUnix(int folderFd, std::string_view name, int backlog);

// Connects to NAME in the folder `folderFd`; the socket is blocking and
// closed on exec.
Result<UniqueFd> connectUnix(int folderFd, std::string_view name);

// Takes one pending connection of a listening socket, non-blocking and
// closed on exec; an empty descriptor when none is pending.
Result<UniqueFd> acceptUnix(int listenFd);

// Who is at the other end of a connected Unix socket, as the system saw it
// at connect(2) (SO_PEERCRED).
struct PeerCredentials {
  pid_t PID = 0;
  uid_t UID = 0;
  gid_t GID = 0;
};
Result<PeerCredentials> peerCredentials(int socketFd);

}  // namespace ze::os

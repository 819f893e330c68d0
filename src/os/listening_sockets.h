// Which process listens on a TCP port, as the kernel tells it: the
// listening sockets of /proc/net/tcp and /proc/net/tcp6 (this network
// namespace's) name their inode, and a process holds the socket of that
// inode when one of its descriptors links to "socket:[INODE]". A port that
// answers a connect may be anyone's; the inode says whose it is.
//
// Every read of /proc here is bounded: the tables and the descriptor
// folders are read up to a cap, what lies beyond it is not looked at.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ze::os {

struct ListeningSocket {
  int Port;
  ino_t Inode;
  bool operator==(const ListeningSocket&) const = default;
};

// The listening sockets of one table's text ("  sl  local_address ..."
// lines); the heading, sockets in other states and lines that cannot be
// read are passed over.
std::vector<ListeningSocket> parseListeningSockets(std::string_view table);

// The TCP sockets listening now, over IPv4 and IPv6; none when /proc
// cannot be read.
std::vector<ListeningSocket> listeningSockets();

// The inodes of those of `sockets` that listen on `port`.
std::vector<ino_t> inodesOnPort(const std::vector<ListeningSocket>& sockets, int port);

// Whether process `pid` has a descriptor open on a socket of one of
// `inodes`; false too when its descriptors cannot be read.
bool holdsSocket(pid_t pid, const std::vector<ino_t>& inodes);

// A process holding a socket of one of `inodes`, looked for among every
// process whose descriptors may be read; nullopt when none is found.
std::optional<pid_t> socketHolder(const std::vector<ino_t>& inodes);

// The command name of `pid` (/proc/PID/comm, as `ps` shows it); empty
// when it cannot be read.
std::string processName(pid_t pid);

}  // namespace ze::os

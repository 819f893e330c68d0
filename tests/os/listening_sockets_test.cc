/*
 * Checks the way from a port to the process that listens on it: socket tables are parsed into
 * pairs of port and inode, the inodes of one port are picked out, and a process is sought that
 * holds one of them. The first test feeds fixed text to the parser, and the second follows the
 * whole way with a live socket of its own.
 */
#include "os/listening_sockets.h"

#include "os/process.h"
#include "os/unique_fd.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace ze::os {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lines as the kernel writes them: the heading, listeners on IPv4 and IPv6,
// and sockets in other states on the same ports.
TEST(ListeningSockets, ReadsTheListenersOfATableAndPassesOverTheRest) {
  // Ports are in hexadecimal: B3B2 is 46002 and 1F90 is 8080. State 0A marks a listener, so row 2
  // with 01 is passed over. Row 3 has inode 0, row 4 a port that is no number, and row 5 ends
  // before its inode, so these give nothing either.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:B3B2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4268 1 0 100 0 0 10 "
      "0\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 91234 1 0 100 0 0 10 "
      "0\n"
      "   2: 0100007F:B3B2 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 5555 1 0 20 4 30 10 "
      "-1\n"
      "   3: 0100007F:B3B3 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 0 1 0 100 0 0 10 0\n"
      "   4: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 77 1\n"
      "   5: 0100007F:B3B4 00000000:0000 0A\n";
  EXPECT_THAT(parseListeningSockets(tcp), ElementsAre(ListeningSocket{46002, 4268}, ListeningSocket{8080, 91234}));
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:B3B2 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 31337 1 0 100 0 0 10 0\n";
  EXPECT_THAT(parseListeningSockets(tcp6), ElementsAre(ListeningSocket{46002, 31337}));
  EXPECT_THAT(parseListeningSockets(""), IsEmpty());
  // The second heading now stands in the middle of the text and must be passed over too. Port
  // 46002 is in both tables and gives both inodes, in the order of the rows.
  EXPECT_THAT(inodesOnPort(parseListeningSockets(tcp + tcp6), 46002), ElementsAre(4268, 31337));
}

// A socket that listens in this process: its port is found with its inode,
// the process that holds it is this one, and another process is not.
TEST(ListeningSockets, FindsTheSocketOfAPortAndTheProcessThatHoldsIt) {
  UniqueFd sock(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  // The port is left at zero, so bind picks a free one and getsockname reads it back.
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  int port = ntohs(address.sin6_port);
  EXPECT_THAT(inodesOnPort(listeningSockets(), port), IsEmpty()) << "bound is not listening";
  ASSERT_EQ(::listen(sock.get(), 1), 0);
  struct stat info {};
  // The inode that fstat gives for a socket is the number the kernel's table lists for it.
  ASSERT_EQ(::fstat(sock.get(), &info), 0);

  std::vector<ino_t> inodes = inodesOnPort(listeningSockets(), port);
  EXPECT_THAT(inodes, ElementsAre(info.st_ino));
  EXPECT_TRUE(holdsSocket(::getpid(), inodes));
  EXPECT_EQ(socketHolder(inodes), ::getpid());
  // The socket was opened with SOCK_CLOEXEC, so it is closed when the child starts its program,
  // and the child must not count as a holder.
  auto other = spawn({.Program = "sleep", .Args = {"30"}, .Output = Output::capture});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_FALSE(holdsSocket(other->pid(), inodes)) << "the socket is not inherited";
  EXPECT_EQ(processName(other->pid()), "sleep");
  // Without the kill, the wait would last until the 30 seconds of sleep are over.
  ASSERT_TRUE(other->kill(SIGKILL));
  (void)other->wait();
  EXPECT_FALSE(holdsSocket(::getpid(), {}));
  // The number lies far from the real inode, so that no process is expected to hold it.
  EXPECT_EQ(socketHolder({info.st_ino + 1000000}), std::nullopt);
}

}  // namespace
}  // namespace ze::os

// A stand-in service, and a worker for services to leave behind, for the
// fault tests. Compiled rather than a script: hundreds of them start at once,
// and an interpreter would make that slow.
//
//   fault_worker                  as a service (localrun passes no arguments):
//                                 appends "PID NAME\n" to ../pids in one write,
//                                 NAME being the one it was started by, then
//                                 waits for a signal, or ends with status 0
//                                 after ZE_E2E_LINGER_MS milliseconds if that
//                                 is set
//   fault_worker listen FILE [--new-session]
//                                 listens on a loopback port the system picks,
//                                 writes "PID PORT\n" to FILE (written, then
//                                 renamed, so it appears whole) and waits for a
//                                 signal; with --new-session it first leaves
//                                 its parent's session and process group
//   fault_worker chain FILE       writes "PID\n" to FILE, then forks a
//                                 successor and ends, every 0 to 1 ms: the
//                                 successor does the same, and so on
//   fault_worker serve PORT MS    after MS milliseconds, listens on loopback
//                                 port PORT (accepting nothing) until signalled
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(2);
}

bool writeAll(int fd, const std::string& text) {
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int runAsService(const char* name) {
  int pids = ::open("../pids", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (pids < 0 || !writeAll(pids, std::to_string(::getpid()) + " " + name + "\n")) fail("../pids");
  ::close(pids);
  if (const char* linger = std::getenv("ZE_E2E_LINGER_MS")) {
    long ms = std::atol(linger);
    timespec pause{ms / 1000, (ms % 1000) * 1000 * 1000};
    while (::nanosleep(&pause, &pause) != 0) {
    }
    return 0;
  }
  for (;;) ::pause();
}

int listen(const std::string& file, bool newSession) {
  if (newSession && ::setsid() < 0) fail("setsid");
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(sock, 16) != 0) fail("listen");
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");

  std::string temporary = file + ".tmp";
  int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || !writeAll(out, std::to_string(::getpid()) + " " + std::to_string(ntohs(address.sin_port)) + "\n"))
    fail(temporary.c_str());
  ::close(out);
  if (std::rename(temporary.c_str(), file.c_str()) != 0) fail("rename");
  for (;;) ::pause();
}

[[noreturn]] void chain(const std::string& file) {
  int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || !writeAll(out, std::to_string(::getpid()) + "\n")) fail(file.c_str());
  ::close(out);
  unsigned seed = static_cast<unsigned>(::getpid());
  for (;;) {
    timespec pause{0, static_cast<long>(rand_r(&seed) % 1000) * 1000};
    ::nanosleep(&pause, nullptr);
    pid_t successor = ::fork();
    if (successor > 0) ::_exit(0);
    // A failed fork tries again; the successor goes on with the chain.
  }
}

int serve(int port, long afterMs) {
  timespec pause{afterMs / 1000, (afterMs % 1000) * 1000 * 1000};
  while (::nanosleep(&pause, &pause) != 0) {
  }
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) fail("socket");
  int one = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(sock, 16) != 0) fail("listen");
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return runAsService(argv[0]);
  if (argc >= 3 && std::strcmp(argv[1], "listen") == 0)
    return listen(argv[2], argc == 4 && std::strcmp(argv[3], "--new-session") == 0);
  if (argc == 3 && std::strcmp(argv[1], "chain") == 0) chain(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return serve(std::atoi(argv[2]), std::atol(argv[3]));
  std::fprintf(stderr, "usage: fault_worker [listen FILE [--new-session] | chain FILE | serve PORT MS]\n");
  return 2;
}

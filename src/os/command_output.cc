/*
 * Runs a program to its end and collects both its output streams in memory, polling the two pipes
 * together so that neither fills and stalls the child while the other is read.
 */
#include "os/command_output.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

namespace ze::os {

namespace {

// Reads what is there from `fd` into `into`, keeping at most `keep` bytes
// of it. False once the stream has ended (or failed).
bool readSome(int fd, std::string& into, std::size_t keep, bool& overflow) {
  std::array<char, 16384> buffer{};
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  auto got = static_cast<std::size_t>(n);
  // With `keep` 100 and 90 bytes held, a read of 20 appends 10 and sets `overflow`; exactly 100
  // does not.
  if (into.size() + got > keep) {
    overflow = true;
    got = keep > into.size() ? keep - into.size() : 0;
  }
  into.append(buffer.data(), got);
  return true;
}

}  // namespace

Result<CommandOutput> runForOutput(SpawnOptions options, std::size_t maxOut) {
  options.Output = Output::capture;
  ZE_TRY_ASSIGN(Child child, spawn(options));
  UniqueFd out = child.takeStdout();
  UniqueFd err = child.takeStderr();
  CommandOutput result;
  bool outOverflow = false;
  bool errOverflow = false;
  while (out || err) {
    std::array<pollfd, 2> fds = {pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "poll", options.Program));
    }
    // Any event leads to a read, not just POLLIN: a hang-up on an empty pipe comes as POLLHUP
    // alone, and the read of 0 bytes ends the stream.
    if (out && fds[0].revents != 0 && !readSome(out.get(), result.Out, maxOut, outOverflow)) out.reset();
    // Excess error text is dropped but still read, without failing the run.
    if (err && fds[1].revents != 0 && !readSome(err.get(), result.Err, errorBytes, errOverflow)) err.reset();
    if (outOverflow) {
      (void)child.kill(SIGKILL);
      (void)child.wait();
      return fail(fmt::format("{}: output past {} bytes", options.Program, maxOut));
    }
  }
  ZE_TRY_ASSIGN(result.Status, child.wait());
  return result;
}

}  // namespace ze::os

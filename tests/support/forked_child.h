// Running a piece of a test in a forked child, so that what it changes in
// the process (a resource limit, the user, the signal mask) stays there.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>
#include <optional>
#include <string>

namespace ze::testing {

// Runs `body` in a child and gives the text it returns; nullopt when no
// child could be made or it did not end with status 0 (`body` may `_exit`
// with another status when it cannot set itself up). `body` is given the
// descriptor its text goes out on, to keep clear of it.
inline std::optional<std::string> textFromChild(const std::function<std::string(int out)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = body(fds[1]);
    bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return text;
}

}  // namespace ze::testing

// Running an outside checker (systemd-analyze, docker-compose, kubectl,
// node) through /bin/sh, its standard output and error read together.
#pragma once

#include <fmt/format.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ze::testing {

inline std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char ch : text) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return quoted + "'";
}

struct ShellResult {
  int Status;  // exit status, or -1 when killed by a signal
  std::string Output;
};

inline ShellResult runShell(const std::string& command) {
  FILE* pipe = ::popen(fmt::format("{} 2>&1", command).c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string out;
  char buffer[1 << 14];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline bool haveProgram(const std::string& name) {
  return runShell(fmt::format("command -v {} >/dev/null", shellQuote(name))).Status == 0;
}

}  // namespace ze::testing

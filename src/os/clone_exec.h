// A start for what posix_spawn cannot set: a child that the kernel kills
// when the thread that started it ends (PR_SET_PDEATHSIG), however that
// comes, SIGKILL and crashes included. The child is made the way glibc's
// posix_spawn makes it, with clone(CLONE_VM | CLONE_VFORK) on a stack of
// its own: no copy of our memory, and we wait only until it has exec'd.
// Between the clone and the exec the child shares our memory, so it makes
// system calls only, on values prepared beforehand.
#pragma once

#include "os/error.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>

namespace ze::os {

struct CloneExec {
  const char* Path = nullptr;  // the program, as exec'd
  char* const* Argv = nullptr;
  char* const* Envp = nullptr;
  const char* CWD = nullptr;  // the child's working folder; null keeps ours
  // Write ends that become the child's standard output and error; -1
  // leaves ours.
  int Out = -1;
  int Err = -1;
  // The child's soft limit on open files, when not ours.
  std::optional<rlim_t> OpenFiles = std::nullopt;
};

// Starts the child as above: /dev/null as its input, every signal at its
// default action and unblocked, and SIGKILL as its death signal. A child
// whose parent has already gone by the time the death signal is set (the
// kernel would never send it then) ends at once without running the
// program. Gives the child's PID, or the system's error for the step that
// failed, the child then reaped.
Result<pid_t> cloneExec(const CloneExec& start);

}  // namespace ze::os

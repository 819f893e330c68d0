#include "os/clone_exec.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <array>
#include <cerrno>

// The C library's clone under the name that no sanitizer intercepts.
// ThreadSanitizer takes a clone for a fork and, in the child, resets the
// state of the thread that called it, which a child sharing our memory
// shares: the parent's later work with other threads is then reported as
// races. The child makes only bare system calls, and we wait meanwhile.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): the C library's name
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace ze::os {

namespace {

// The child's own stack, on ours: we are suspended while the child runs on
// it, and the child makes no call deeper than syscall().
constexpr size_t childStackSize = size_t{16} << 10;

// The kernel's struct sigaction (x86-64 and arm64 alike), for rt_sigaction:
// the C library's differs and its call may be a sanitizer's interceptor.
struct KernelSigaction {
  void (*Handler)(int);
  unsigned long Flags;
  void (*Restorer)();
  unsigned long Mask;
};
constexpr int highestSignal = 64;

struct ChildState {
  const CloneExec* Start;
  pid_t Parent;
  int Error;  // set by the child when a step fails
};

// Each step is a bare system call: the C library's wrappers may be a
// sanitizer's interceptors, which would act on our memory as if we had made
// the call. errno is ours too (the same thread area). Gives the errno of
// the step that failed; returns only on a failure.
[[gnu::noinline]] __attribute__((no_sanitize("address", "thread", "undefined"))) int execInChild(
    const ChildState& state) {
  const CloneExec& start = *state.Start;
  // A handler of ours must never run in a child that shares our memory.
  KernelSigaction byDefault{SIG_DFL, 0, nullptr, 0};
  for (int signal = 1; signal <= highestSignal; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP)
      (void)::syscall(SYS_rt_sigaction, signal, &byDefault, nullptr, sizeof byDefault.Mask);
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno;
  // A parent that went before the prctl sends no signal: we have been
  // handed to another process already.
  if (::syscall(SYS_getppid) != state.Parent) return ESRCH;

  (void)::syscall(SYS_close, STDIN_FILENO);
  long input = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY, 0);
  if (input < 0) return errno;
  if (input != STDIN_FILENO) {
    if (::syscall(SYS_dup3, input, STDIN_FILENO, 0) < 0) return errno;
    (void)::syscall(SYS_close, input);
  }
  if (start.CWD && ::syscall(SYS_chdir, start.CWD) != 0) return errno;
  for (auto [from, to] : {std::pair{start.Out, STDOUT_FILENO}, std::pair{start.Err, STDERR_FILENO}}) {
    if (from < 0) continue;
    // dup3 refuses a descriptor onto itself; that one only loses its
    // close-on-exec.
    long moved = from == to ? ::syscall(SYS_fcntl, to, F_SETFD, 0) : ::syscall(SYS_dup3, from, to, 0);
    if (moved < 0) return errno;
  }
  if (start.OpenFiles) {
    rlimit limit{};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0) return errno;
    limit.rlim_cur = *start.OpenFiles;
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &limit, nullptr) != 0) return errno;
  }
  unsigned long none = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) != 0) return errno;
  ::syscall(SYS_execve, start.Path, start.Argv, start.Envp);
  return errno;
}

__attribute__((no_sanitize("address", "thread", "undefined"))) int childMain(void* argument) {
  auto& state = *static_cast<ChildState*>(argument);
  state.Error = execInChild(state);
  ::syscall(SYS_exit_group, 127);
  return 127;
}

}  // namespace

Result<pid_t> cloneExec(const CloneExec& start) {
  ChildState state{&start, ::getpid(), 0};
  alignas(16) std::array<char, childStackSize> stack;
  // Blocked until the child has set every signal to its default action.
  sigset_t all;
  sigset_t ours;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &ours);
  errno = 0;
  pid_t pid = ::__clone(childMain, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &state);
  int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &ours, nullptr);
  if (pid < 0) return fail(Error::fromErrno(cloneError, "fork/exec", start.Path));
  // CLONE_VFORK: the child has exec'd or ended by now.
  if (state.Error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::fromErrno(state.Error, "fork/exec", start.Path));
  }
  return pid;
}

}  // namespace ze::os

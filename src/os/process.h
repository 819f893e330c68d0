// Child processes without a shell. Children are started with posix_spawn
// (no copy of our memory), or like it through clone when they are to end
// with us (os/clone_exec.h), read /dev/null, start with every signal unblocked
// and at its default action, and are known by a pidfd: signals go through it,
// so a child that has ended and been reaped can never be confused with a new
// process that got the same PID.
#pragma once

#include "os/error.h"
#include "os/unique_fd.h"

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ze::os {

// Where a child's standard output and standard error go.
enum class Output { inherit, capture };

struct SpawnOptions {
  std::string Program;            // a bare name is looked up through PATH
  std::vector<std::string> Args;  // the arguments after the program name
  os::Output Output = os::Output::inherit;
  // The child's working directory, set at spawn so that ours never moves
  // (several children may start at once); empty keeps ours.
  std::string CWD = {};
  // NAME=VALUE entries put into the child's environment on top of ours, a
  // name already set there taking the new value; a bare NAME removes it.
  // They never appear in argv.
  std::vector<std::string> Environment = {};
  // The child is killed (SIGKILL) when the thread that starts it ends,
  // however that comes: for a caller that must leave nothing running if it
  // is killed or crashes. Only for a thread that lives as long as the
  // child is wanted (the process's main thread, say); see clone_exec.h.
  bool EndWithParent = false;
};

// How a child ended.
class ExitStatus {
 public:
  static ExitStatus exited(int code) { return {code, 0, false}; }
  static ExitStatus signaled(int signal, bool coreDumped) { return {0, signal, coreDumped}; }

  bool success() const { return signal_ == 0 && code_ == 0; }
  int code() const { return code_; }
  int signal() const { return signal_; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string describe() const;

 private:
  ExitStatus(int code, int signal, bool coreDumped) : code_(code), signal_(signal), coreDumped_(coreDumped) {}
  int code_;
  int signal_;
  bool coreDumped_;
};

// The system's lower-case description of a signal ("killed", "terminated").
std::string signalDescription(int signal);

class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd, UniqueFd out, UniqueFd err)
      : pid_(pid), pidfd_(std::move(pidfd)), stdout_(std::move(out)), stderr_(std::move(err)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  // A child nobody waited for is killed and reaped, never left behind.
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended.
  int pidfd() const { return pidfd_.get(); }
  // The read ends of the captured streams (empty when inherited).
  UniqueFd takeStdout() { return std::move(stdout_); }
  UniqueFd takeStderr() { return std::move(stderr_); }

  // Blocks until the child ends, and reaps it. Any thread may wait: the
  // first to reap keeps the status for the others.
  Result<ExitStatus> wait();
  // The status when the child has ended (and reaps it), nullopt while it runs.
  Result<std::optional<ExitStatus>> tryWait();
  // Sends `signal` through the pidfd. Safe from any thread, also while
  // another thread waits; fails with "os: process already finished" once
  // the child has been reaped.
  Status kill(int signal) const;
  bool reaped() const { return reaped_.load(); }

 private:
  Result<std::optional<ExitStatus>> waitFor(int flags);

  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::mutex waitMutex_;
  std::optional<ExitStatus> status_;  // once reaped
  std::atomic<bool> reaped_{false};
};

// Looks the program up (program_lookup.h) and starts it. Errors carry the
// lookup's text or the system's description of the failure.
// `openFilesLimit` is the soft limit on open files the child starts with,
// when not ours; without EndWithParent it is set around the start, so only
// for a caller whose other threads open no descriptor meanwhile.
Result<Child> spawn(const SpawnOptions& options, std::optional<rlim_t> openFilesLimit = std::nullopt);

// The soft limit on open files raised to the hard one, for a process that
// holds many descriptors; gives the soft limit it had before (nullopt when
// the limits cannot be read).
std::optional<rlim_t> raiseOpenFilesLimit();

// Runs the program with inherited streams and waits for it: nothing on
// exit status 0, otherwise an error naming how it ended.
Status run(const SpawnOptions& options);

}  // namespace ze::os

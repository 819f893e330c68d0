#include "os/process.h"

#include "os/clone_exec.h"
#include "os/pidfd.h"
#include "os/program_lookup.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

extern char** environ;

namespace ze::os {

std::string signalDescription(int signal) {
  const char* text = sigdescr_np(signal);
  return lowerCaseStart(text ? text : fmt::format("signal {}", signal));
}

std::string ExitStatus::describe() const {
  if (signal_ == 0) return fmt::format("exit status {}", code_);
  return fmt::format("signal: {}{}", signalDescription(signal_), coreDumped_ ? " (core dumped)" : "");
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(other.status_),
      reaped_(other.reaped_.load()) {}

Child::~Child() {
  if (!pidfd_ || reaped_) return;
  (void)kill(SIGKILL);
  (void)wait();
}

Result<std::optional<ExitStatus>> Child::waitFor(int flags) {
  std::lock_guard lock(waitMutex_);
  if (status_) return status_;
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | flags) != 0) {
    if (errno != EINTR) return fail(Error::fromErrno(errno, "wait", std::to_string(pid_)));
  }
  if (info.si_pid == 0) return std::nullopt;  // WNOHANG and still running
  status_ = info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status)
                                       : ExitStatus::signaled(info.si_status, info.si_code == CLD_DUMPED);
  reaped_ = true;
  return status_;
}

Result<ExitStatus> Child::wait() {
  ZE_TRY_ASSIGN(std::optional<ExitStatus> status, waitFor(0));
  return *status;
}

Result<std::optional<ExitStatus>> Child::tryWait() { return waitFor(WNOHANG); }

Status Child::kill(int signal) const {
  if (reaped_) return fail("os: process already finished");
  if (pidfdSendSignal(pidfd_.get(), signal) != 0) {
    if (errno == ESRCH) return fail("os: process already finished");
    return fail(Error::fromErrno(errno));
  }
  return {};
}

namespace {

struct Pipe {
  UniqueFd Read;
  UniqueFd Write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno, "pipe", "output"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The result of a posix_spawn_* or posix_spawnattr_* call (an errno value,
// 0 for success) as a Status naming the call.
Status spawnCall(int rc, std::string_view call) {
  if (rc == 0) return {};
  return fail(Error(fmt::format("{}: {}", call, errnoText(rc))));
}

// posix_spawn's attribute and file-action objects, each released on every
// path once it was initialised. Every setting is checked: a child started
// without one of them (without /dev/null as its stdin, say) would not be
// the child that was asked for.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  ~SpawnSetup() {
    if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
    if (attrReady_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  Status init() {
    ZE_TRY(spawnCall(posix_spawnattr_init(&attr_), "posix_spawnattr_init"));
    attrReady_ = true;
    ZE_TRY(spawnCall(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init"));
    actionsReady_ = true;
    return {};
  }

  // The supervisor blocks the signals it waits for; children must not
  // inherit that mask or any ignored disposition.
  Status resetSignals() {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ZE_TRY(spawnCall(posix_spawnattr_setsigmask(&attr_, &none), "posix_spawnattr_setsigmask"));
    ZE_TRY(spawnCall(posix_spawnattr_setsigdefault(&attr_, &all), "posix_spawnattr_setsigdefault"));
    return spawnCall(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
                     "posix_spawnattr_setflags");
  }

  Status nullInput() {
    // Closed first, so the open gets descriptor 0 itself, below any limit
    // of the child's.
    ZE_TRY(spawnCall(posix_spawn_file_actions_addclose(&actions_, STDIN_FILENO), "posix_spawn_file_actions_addclose"));
    return spawnCall(posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
                     "posix_spawn_file_actions_addopen");
  }

  Status changeDirectory(const std::string& folder) {
    return spawnCall(posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str()),
                     "posix_spawn_file_actions_addchdir_np");
  }

  Status redirect(int from, int to) {
    return spawnCall(posix_spawn_file_actions_adddup2(&actions_, from, to), "posix_spawn_file_actions_adddup2");
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attrReady_ = false;
  bool actionsReady_ = false;
};

// posix_spawn cannot set a limit for the child alone: the child inherits
// ours at the clone, so ours is lowered for the length of the start.
class OpenFilesLimitForChild {
 public:
  explicit OpenFilesLimitForChild(std::optional<rlim_t> wanted) {
    if (!wanted || ::getrlimit(RLIMIT_NOFILE, &ours_) != 0 || ours_.rlim_cur == *wanted) return;
    rlimit child{*wanted, ours_.rlim_max};
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &child) == 0;
  }
  ~OpenFilesLimitForChild() {
    if (lowered_) (void)::setrlimit(RLIMIT_NOFILE, &ours_);
  }
  OpenFilesLimitForChild(const OpenFilesLimitForChild&) = delete;
  OpenFilesLimitForChild& operator=(const OpenFilesLimitForChild&) = delete;

 private:
  rlimit ours_{};
  bool lowered_ = false;
};

// What the child starts with besides its argv, environment and output: the
// signals reset, /dev/null as stdin and the working folder.
Status prepare(SpawnSetup& setup, const SpawnOptions& options) {
  ZE_TRY(setup.init());
  ZE_TRY(setup.resetSignals());
  ZE_TRY(setup.nullInput());
  if (!options.CWD.empty()) ZE_TRY(setup.changeDirectory(options.CWD));
  return {};
}

// Standard output and error into the write ends of `out` and `err`.
Status captureInto(SpawnSetup& setup, const Pipe& out, const Pipe& err) {
  ZE_TRY(setup.redirect(out.Write.get(), STDOUT_FILENO));
  return setup.redirect(err.Write.get(), STDERR_FILENO);
}

// Our environment with `extra` on top: an entry replaces one of the same
// name, a bare name only removes it.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view name = nameOf(*entry);
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) { return nameOf(e) == name; });
    if (!replaced) merged.emplace_back(*entry);
  }
  std::copy_if(extra.begin(), extra.end(), std::back_inserter(merged),
               [](const std::string& entry) { return entry.find('=') != std::string::npos; });
  return merged;
}

}  // namespace

std::optional<rlim_t> raiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
  return before;
}

namespace {

// What a start hands the child besides its settings.
struct ChildArguments {
  const std::string& Path;
  char* const* Argv;
  char* const* Envp;
  const Pipe& Out;  // both empty for inherited streams
  const Pipe& Err;
  std::optional<rlim_t> OpenFiles;
};

Result<pid_t> startWithPosixSpawn(const SpawnOptions& options, const ChildArguments& child) {
  auto setupError = [&](Error cause) { return fail(Error::wrap(std::move(cause), "fork/exec {}: {}", child.Path)); };
  SpawnSetup setup;
  if (Status ready = prepare(setup, options); !ready) return setupError(ready.error());
  if (child.Out.Write)
    if (Status captured = captureInto(setup, child.Out, child.Err); !captured) return setupError(captured.error());
  pid_t pid = 0;
  OpenFilesLimitForChild limit(child.OpenFiles);
  int rc = ::posix_spawn(&pid, child.Path.c_str(), setup.actions(), setup.attr(), child.Argv, child.Envp);
  if (rc != 0) return fail(Error::fromErrno(rc, "fork/exec", child.Path));
  return pid;
}

// The same start through clone, with the death signal set.
Result<pid_t> startEndingWithParent(const SpawnOptions& options, const ChildArguments& child) {
  return cloneExec({.Path = child.Path.c_str(),
                    .Argv = child.Argv,
                    .Envp = child.Envp,
                    .CWD = options.CWD.empty() ? nullptr : options.CWD.c_str(),
                    .Out = child.Out.Write.get(),
                    .Err = child.Err.Write.get(),
                    .OpenFiles = child.OpenFiles});
}

}  // namespace

Result<Child> spawn(const SpawnOptions& options, std::optional<rlim_t> openFilesLimit) {
  ZE_TRY_ASSIGN(const std::string path, lookPath(options.Program));

  Pipe out;
  Pipe err;
  if (options.Output == Output::capture) {
    ZE_TRY_ASSIGN(out, makePipe());
    ZE_TRY_ASSIGN(err, makePipe());
  }

  // argv[0] is the program as named, the way a shell would pass it.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.Program.c_str()));
  for (const auto& arg : options.Args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  std::vector<char*> envp;
  char** childEnvironment = environ;
  if (!options.Environment.empty()) {
    environment = mergedEnvironment(options.Environment);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    childEnvironment = envp.data();
  }

  ChildArguments child{path, argv.data(), childEnvironment, out, err, openFilesLimit};
  ZE_TRY_ASSIGN(pid_t pid,
                options.EndWithParent ? startEndingWithParent(options, child) : startWithPosixSpawn(options, child));
  // The child has its own copies. Closed before the pidfd is opened, they
  // leave it a descriptor even when the process has none to spare.
  out.Write.reset();
  err.Write.reset();

  // The child is ours and unreaped, so its PID cannot have been reused yet.
  UniqueFd pidfd(pidfdOpen(pid));
  if (!pidfd) {
    int saved = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(Error::fromErrno(saved, "pidfd_open", std::to_string(pid)));
  }
  return Child(pid, std::move(pidfd), std::move(out.Read), std::move(err.Read));
}

Status run(const SpawnOptions& options) {
  ZE_TRY_ASSIGN(Child child, spawn(options));
  ZE_TRY_ASSIGN(ExitStatus status, child.wait());
  if (!status.success()) return fail(status.describe());
  return {};
}

}  // namespace ze::os

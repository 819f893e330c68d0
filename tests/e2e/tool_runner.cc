/*
 * Launches a program as a child process in a test workspace, records what it prints and how it
 * ends, and looks up process states in /proc. A launch prepares arguments, environment and
 * descriptors first, then forks; the child sets itself up and execs, while the parent keeps the
 * reading ends and a pidfd in a RunningTool. From there one poll loop moves everything: it appends
 * output to the stored strings, notes the end of the process and closes descriptors that are
 * finished. A descriptor of -1 means closed or absent throughout, and the loop and the cleanup
 * both rely on that. Reaping is left to the destructor, so the pid stays valid for signals and
 * /proc lookups until then.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ze::e2e {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to be called before anything else can overwrite the failing call's value.
[[noreturn]] void die(std::string_view what) {
  throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

int checked(int result, std::string_view what) {
  if (result < 0) die(what);
  return result;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The result points into `texts`, which must stay alive and unchanged until exec has used it. The
// closing nullptr is the end mark execve() expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

struct Pipe {
  int Read = -1;
  int Write = -1;
};

// Close-on-exec keeps both ends out of other programs the test process starts. The copies that
// dup2() makes on 0, 1 and 2 in the child do not carry the flag, so they survive exec.
Pipe makePipe() {
  int fds[2];
  checked(::pipe2(fds, O_CLOEXEC), "pipe2");
  return {fds[0], fds[1]};
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execProgram(const char* program, int in, int out, int err, const char* cwd,
                              bool withoutPermissionOverride, const std::vector<int>& ignored,
                              const std::vector<ResourceLimit>& limits, const std::vector<int>& closed,
                              std::optional<uid_t> user, char* const* argv, char* const* envp) {
  ::setpgid(0, 0);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  // Whatever the test process has open must not reach the tool (and from it
  // the tool's children, where it would look like a leak of the tool's).
  ::close_range(3, ~0U, 0);
  // Comes after the dup2() calls, which would otherwise open these descriptors again.
  for (int fd : closed) ::close(fd);
  // The signal mask and ignored signals are inherited through fork and exec, so both are reset
  // here; otherwise the tool's behaviour would depend on the test process.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  // SIGKILL and SIGSTOP refuse a new action; that failure is harmless, so the result is not looked
  // at.
  for (int sig = 1; sig < NSIG; ++sig) {
    action.sa_handler = SIG_DFL;
    for (int ignoredSignal : ignored)
      if (ignoredSignal == sig) action.sa_handler = SIG_IGN;
    ::sigaction(sig, &action, nullptr);
  }
  // From here on a failed setup step ends the child with status 126, and a failed exec with 127.
  // The parent sees these as ordinary exit codes.
  if (::chdir(cwd) != 0) ::_exit(126);
  // Set before the user changes, because raising a hard limit takes a privilege that the new user
  // may lack.
  for (const auto& limit : limits) {
    rlimit value{limit.Soft, limit.Hard};
    if (::setrlimit(static_cast<__rlimit_resource_t>(limit.Resource), &value) != 0) ::_exit(126);
  }
  // Straight system calls: the C library's would try to reach the threads
  // of the test, which the fork did not copy.
  if (user && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, *user) != 0 ||
               ::syscall(SYS_setuid, *user) != 0))
    ::_exit(126);
  // Out of the bounding set, they are gone from root's capabilities after exec.
  if (withoutPermissionOverride && ::geteuid() == 0 &&
      (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
       ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
    ::_exit(126);
  ::execve(program, argv, envp);
  ::_exit(127);
}

// The fields of /proc/PID/stat after the command name: state, ppid, pgrp, ...
std::optional<std::vector<std::string>> statFields(pid_t pid) {
  auto text = readFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // ')' is what ends it. From "12 (a) b) S 1 12" this leaves "S", "1", "12": state, parent and
  // group. Callers index up to [2], hence the minimum of three fields.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 3) return std::nullopt;
  return fields;
}

// A zombie (Z) or dead (X) process counts as ended, and so does one whose stat can't be read
// because it is gone.
bool running(pid_t pid) {
  auto fields = statFields(pid);
  return fields && (*fields)[0] != "Z" && (*fields)[0] != "X";
}

}  // namespace

std::vector<std::string> toolEnvironment(const TempFolder& workspace, const ToolOptions& options) {
  // Names dropped from the inherited environment. PATH is dropped even when options.Path is empty,
  // which is how the tool comes to run with no PATH at all.
  auto overridden = [&](std::string_view key) {
    if (key == "PATH" || key == "HOME" || key.starts_with("ZE_LOCAL_")) return true;
    for (const auto& [name, value] : options.Env)
      if (name == key) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text = *entry;
    if (!overridden(text.substr(0, text.find('=')))) env.emplace_back(text);
  }
  env.push_back("HOME=" + (workspace / "home"));
  if (options.Path) env.push_back("PATH=" + *options.Path);
  for (const auto& [name, value] : options.Env) env.push_back(name + "=" + value);
  return env;
}

// Workspace

TempFolder makeWorkspace() {
  TempFolder workspace;
  makeFolder(workspace / "home");
  return workspace;
}

ToolOptions localrunWith(const TempFolder& workspace, std::vector<std::string> flags) {
  ToolOptions options;
  options.Args = {"localrun"};
  options.Args.insert(options.Args.end(), flags.begin(), flags.end());
  options.Path = (workspace / "bin") + ":/usr/bin:/bin";
  return options;
}

// ToolExit

std::string ToolExit::describe() const {
  // Checked first: a timed-out result still has Code -1 and Signal 0, and would otherwise read as
  // an exit status of -1.
  if (TimedOut) return "still running at the deadline";
  if (Signal != 0) return fmt::format("killed by signal {} ({})", Signal, sigabbrev_np(Signal));
  return fmt::format("exit status {}", Code);
}

// RunningTool

RunningTool::RunningTool(pid_t pid, int pidfd, int out, int err, int stdinWrite, int unreadOut)
    : pid_(pid), pidfd_(pidfd), outFd_(out), errFd_(err), stdinWrite_(stdinWrite), unreadOut_(unreadOut) {}

// The source is left with -1 everywhere, so its destructor neither kills nor closes what now
// belongs to the new object.
RunningTool::RunningTool(RunningTool&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      outFd_(std::exchange(other.outFd_, -1)),
      errFd_(std::exchange(other.errFd_, -1)),
      stdinWrite_(std::exchange(other.stdinWrite_, -1)),
      unreadOut_(std::exchange(other.unreadOut_, -1)),
      exit_(std::move(other.exit_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

RunningTool::~RunningTool() {
  // A moved-from object has pid_ -1 and must not get to kill(), where -1 addresses every process
  // the test may signal.
  if (pid_ > 0) {
    // The unreaped tool still holds the group id, so this reaches its group
    // and nothing else.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(pidfd_);
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(stdinWrite_);
  closeFd(unreadOut_);
}

// With WNOHANG, waitid() also succeeds when the tool is still running; si_pid then stays 0, which
// tells the two cases apart.
void RunningTool::noteEnd() {
  siginfo_t info{};
  // WNOWAIT: the tool stays a zombie, holding its group id, until destruction.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
  ToolExit end;
  // For the other codes that WEXITED reports (killed, or killed with a core dump), si_status holds
  // the signal number.
  if (info.si_code == CLD_EXITED)
    end.Code = info.si_status;
  else
    end.Signal = info.si_status;
  exit_ = end;
  // A pidfd stays readable once its process has ended. Left open, it would make each later poll()
  // return at once.
  closeFd(pidfd_);
}

void RunningTool::pump(std::chrono::milliseconds timeout) {
  // poll() skips negative descriptors and leaves their revents at 0, so held and closed streams
  // drop out without special cases. With all three negative it just sleeps for the timeout.
  pollfd fds[3] = {{outHeld_ ? -1 : outFd_, POLLIN, 0}, {errHeld_ ? -1 : errFd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
  int ready = ::poll(fds, 3, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) return;
    die("poll");
  }
  char buffer[64 * 1024];
  // Does one read of at most 64 KiB; what remains is picked up by the next pump. End of file, or
  // an error other than EINTR, closes the stream, and streamsOpen() then no longer counts it.
  auto take = [&](int& fd, std::string& into) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
      into.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      closeFd(fd);
  };
  // Any event counts, not just POLLIN: a writer that went away shows as POLLHUP, and the read then
  // yields the remaining data first and end of file after it.
  if (fds[0].revents && !outHeld_) take(outFd_, out_);
  if (fds[1].revents && !errHeld_) take(errFd_, err_);
  if (fds[2].revents) noteEnd();
}

bool RunningTool::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    // Tested before the deadline, so even a deadline of zero checks the condition once.
    if (condition()) return true;
    // With the tool ended and both streams closed no more output can come. A held stream still
    // counts as open, so waiting on one can run to the deadline.
    if (exit_ && !streamsOpen()) return false;
    // The cast drops fractions: with 0.6 ms left the count is 0 and the wait is over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Short polls, so conditions on files and /proc are seen soon too.
    pump(std::min(left, std::chrono::milliseconds(2)));
  }
}

// Sets both states at once, so hold(true, false) also releases a held stderr.
void RunningTool::hold(bool out, bool err) {
  outHeld_ = out;
  errHeld_ = err;
}

// Output already recorded stays in out_. The stream no longer counts as open, so finish() doesn't
// wait for it.
void RunningTool::closeStdout() { closeFd(outFd_); }

void RunningTool::signal(int signal) const {
  if (!exit_) ::kill(pid_, signal);
}

ToolExit RunningTool::finish(std::chrono::milliseconds deadline) {
  // A tool blocked on a full pipe that nobody reads could not end, so held streams are released
  // first.
  hold(false, false);
  // Both parts are needed: output may still sit in the pipes after the tool has ended. A child
  // that keeps a stream open also holds this up, and at the deadline gives TimedOut although the
  // tool itself has exited.
  bool done = waitUntil([&] { return exit_ && !streamsOpen(); }, deadline);
  if (done) return *exit_;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ToolExit end;
  end.TimedOut = true;
  return end;
}

RunningTool startProgram(const std::string& program, const std::string& name, const TempFolder& workspace,
                         const ToolOptions& options) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), options.Args.begin(), options.Args.end());
  std::vector<std::string> env = toolEnvironment(workspace, options);
  // Built before the fork, as the child must not allocate memory. Neither `argv` nor `env` may
  // change from here on.
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(env);
  std::string cwd = (workspace / options.CWD);

  int in = -1;
  int stdinWrite = -1;
  // The write end is kept in the RunningTool, so the tool's reads get neither data nor end of file
  // while that object lives.
  if (options.Stdin == ToolStdin::openPipe) {
    Pipe p = makePipe();
    in = p.Read;
    stdinWrite = p.Write;
  } else {
    in = checked(::open("/dev/null", O_RDONLY | O_CLOEXEC), "open /dev/null");
  }
  Pipe out;
  // With a file, out.Read stays -1: there is no stream to poll, and out() stays empty.
  if (options.StdoutFile) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.StdoutAppends ? O_APPEND : O_TRUNC);
    out.Write = checked(::open(options.StdoutFile->c_str(), flags, 0644), "open stdout file");
  } else {
    out = makePipe();
  }
  Pipe err;
  if (options.Stderr == ToolStderr::ownPipe) err = makePipe();
  // The capacity belongs to the pipe as a whole, so setting it through the read end also covers
  // the tool's write end.
  if (options.PipeSize > 0)
    for (int fd : {out.Read, err.Read})
      if (fd >= 0) checked(::fcntl(fd, F_SETPIPE_SZ, options.PipeSize), "F_SETPIPE_SZ");
  int errWrite = options.Stderr == ToolStderr::ownPipe ? err.Write : out.Write;

  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0)
    execProgram(program.c_str(), in, out.Write, errWrite, cwd.c_str(), options.WithoutPermissionOverride,
                options.IgnoredSignals, options.ResourceLimits, options.ClosedDescriptors, options.User,
                argvPointers.data(), envPointers.data());
  // Also from this side, so the group exists before any test signals it.
  ::setpgid(pid, pid);
  ::close(in);
  // The parent's copies of the write ends must go, or the reads would never reach end of file and
  // finish() would run into its deadline.
  closeFd(out.Write);
  closeFd(err.Write);
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  int pidfd = checked(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), "pidfd_open");
  // Affects the read ends only; the tool's own writes still block on a full pipe.
  for (int fd : {out.Read, err.Read})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The read end goes to unreadOut_, which is never polled. Because it stays open, the tool's
  // writes fill the pipe and then block, instead of failing with SIGPIPE.
  if (options.StdoutUnread) return RunningTool(pid, pidfd, -1, err.Read, stdinWrite, out.Read);
  return RunningTool(pid, pidfd, out.Read, err.Read, stdinWrite);
}

bool canRunWithoutPermissionOverride() {
  if (::geteuid() != 0) return true;
  auto status = readFile("/proc/self/status");
  size_t at = status ? status->find("\nCapEff:") : std::string::npos;
  if (at == std::string::npos) return false;
  // The 8 skips "\nCapEff:", and strtoull() passes over the blank after it. CAP_SETPCAP is the
  // capability that PR_CAPBSET_DROP in execProgram() requires.
  unsigned long long effective = std::strtoull(status->c_str() + at + 8, nullptr, 16);
  return (effective & (1ULL << CAP_SETPCAP)) != 0;
}

const std::string& toolBinary() {
  // Worked out once per test process, so later changes to the variable have no effect. An empty
  // variable counts as unset.
  static const std::string binary = [] {
    const char* other = std::getenv("ZE_E2E_TOOL");
    return std::string(other && *other ? other : ZE_LOCAL_BINARY);
  }();
  return binary;
}

RunningTool startTool(const TempFolder& workspace, const ToolOptions& options) {
  return startProgram(toolBinary(), "ze-local", workspace, options);
}

RunningTool startCommand(const TempFolder& workspace, const std::vector<std::string>& argv, const std::string& cwd,
                         const std::string& path) {
  if (argv.empty()) throw std::runtime_error("startCommand: no program");
  std::string program = argv[0];
  // A name with a slash is used as it is; if relative, it is resolved after the child's chdir(),
  // so from `cwd`.
  if (program.find('/') == std::string::npos) {
    std::istringstream folders(path);
    std::string found;
    for (std::string folder; found.empty() && std::getline(folders, folder, ':');) {
      std::string candidate = folder + "/" + program;
      // Directories also pass the X_OK test, hence the extra check. Empty entries in `path` are
      // skipped, not taken as the current folder.
      if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) found = candidate;
    }
    if (found.empty()) throw std::runtime_error(fmt::format("startCommand: {} not found in {}", program, path));
    program = found;
  }
  ToolOptions options;
  options.Args.assign(argv.begin() + 1, argv.end());
  options.CWD = cwd;
  options.Path = path;
  return startProgram(program, argv[0], workspace, options);
}

ToolResult runTool(const TempFolder& workspace, const ToolOptions& options, std::chrono::milliseconds deadline) {
  RunningTool tool = startTool(workspace, options);
  ToolExit end = tool.finish(deadline);
  // The output is copied out here; `tool` is then destroyed, which kills whatever the run left in
  // its group.
  return {end, tool.out(), tool.err()};
}

int freePort() {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel to choose a free one, and getsockname() reads back its choice.
  // Closing the socket releases the port for the service to bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("freePort: no port");
  ::close(sock);
  return ntohs(address.sin_port);
}

// /proc checks

namespace {

// The signal mask `field` ("SigBlk", "ShdPnd", ...) of /proc/PID/status.
std::optional<unsigned long long> signalMask(pid_t pid, std::string_view field) {
  auto status = readFile(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  // The leading newline ties the match to the start of a line. The value begins after newline,
  // name and colon, hence size + 2: 8 for "SigBlk".
  size_t at = status->find(fmt::format("\n{}:", field));
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(status->c_str() + at + field.size() + 2, nullptr, 16);
}

}  // namespace

bool blocksSignals(pid_t pid, std::initializer_list<int> signals) {
  // Between fork and exec the process is still a copy of the test, and a
  // sanitizer's fork blocks every signal there: only the tool's own mask counts.
  std::error_code error;
  // /proc/PID/exe gives the resolved path, so the tool's path is resolved as well before
  // comparing. If the link can't be read, the result is empty and the answer is false.
  static const fs::path tool = fs::canonical(toolBinary());
  if (fs::read_symlink(fmt::format("/proc/{}/exe", pid), error) != tool) return false;
  std::optional<unsigned long long> mask = signalMask(pid, "SigBlk");
  if (!mask) return false;
  // Signal n is bit n-1: SIGINT (2) is 0x2 and SIGTERM (15) is 0x4000, so a mask of 0x4002 blocks
  // both.
  for (int sig : signals)
    if (!(*mask & (1ULL << (sig - 1)))) return false;
  return true;
}

bool signalPending(pid_t pid, int signal) {
  // ShdPnd: sent to the process; SigPnd: to its main thread alone.
  for (const char* field : {"ShdPnd", "SigPnd"}) {
    std::optional<unsigned long long> mask = signalMask(pid, field);
    if (mask && (*mask & (1ULL << (signal - 1)))) return true;
  }
  return false;
}

std::vector<pid_t> liveProcessesInGroup(pid_t pgid, pid_t except) {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == except) continue;
    auto fields = statFields(pid);
    // Field 2 is the process group. Processes that vanish during the scan have no fields and are
    // skipped; zombies, such as the unreaped tool, are left out by running().
    if (fields && (*fields)[2] == std::to_string(pgid) && running(pid)) found.push_back(pid);
  }
  return found;
}

bool awaitProcessEnd(pid_t pid, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  // The state is looked at before the clock, so a process that has already ended gives true even
  // with a deadline of zero.
  while (running(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::vector<pid_t> awaitEmptyGroup(pid_t pgid, pid_t except, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    auto left = liveProcessesInGroup(pgid, except);
    // An empty result means success; otherwise it is the last scan, taken just before the deadline
    // was found to have passed.
    if (left.empty() || std::chrono::steady_clock::now() >= until) return left;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace ze::e2e

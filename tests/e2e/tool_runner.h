// Runs the built ze-local the way a user would: in a scratch workspace, with
// an environment the test chooses, its standard output and standard error
// recorded apart. Nothing a run starts outlives it: the tool is started as
// the leader of a process group of its own (its children stay in that
// group), and the group is killed when the run is dropped. The tool is left
// unreaped until then, so its group id cannot be taken by another process
// while a test still looks at what the run left behind.
#pragma once

#include "support/files.h"
#include "support/temp_folder.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ze::e2e {

using namespace std::chrono_literals;

// How long a run may take before a test gives up on it.
constexpr std::chrono::milliseconds defaultDeadline = 10s;

// The folder a test runs the tool in: a fresh TempFolder with the "home"
// folder that HOME points at.
using testing::TempFolder;
TempFolder makeWorkspace();

// The file helpers the tests use on it.
using testing::copyFile;
using testing::entryExists;
using testing::makeFolder;
using testing::readFile;
using testing::writeFile;
using testing::writeScript;

enum class ToolStdin { null, openPipe };  // openPipe: a pipe nobody writes to or closes

// A resource limit the tool starts with, like under `ulimit`: soft and hard
// alike, or each given.
struct ResourceLimit {
  ResourceLimit(int resource, rlim_t both) : Resource(resource), Soft(both), Hard(both) {}
  ResourceLimit(int resource, rlim_t soft, rlim_t hard) : Resource(resource), Soft(soft), Hard(hard) {}
  int Resource;
  rlim_t Soft;
  rlim_t Hard;
};
enum class ToolStderr { ownPipe, sameAsStdout };

struct ToolOptions {
  std::vector<std::string> Args;  // after the program name
  std::string CWD;                // inside the workspace; empty for its root
  // The tool runs without the capabilities that let root pass over file
  // permissions, so a folder's mode stops it as it would stop a user.
  bool WithoutPermissionOverride = false;
  std::optional<std::string> Path;                       // PATH; unset when nullopt
  std::vector<std::pair<std::string, std::string>> Env;  // set on top of the rest
  std::vector<int> IgnoredSignals;                       // the tool starts with these ignored, like under nohup
  // Resource limits the tool starts with: {RLIMIT_NOFILE, 64}, or
  // {RLIMIT_NOFILE, soft, hard}.
  std::vector<ResourceLimit> ResourceLimits;
  ToolStdin Stdin = ToolStdin::null;
  ToolStderr Stderr = ToolStderr::ownPipe;
  // Standard output goes to this file instead of a pipe, opened with O_APPEND
  // when `StdoutAppends` (the way a shell opens `>>`), else truncated.
  std::optional<std::string> StdoutFile;
  bool StdoutAppends = false;
  // Standard descriptors (0, 1, 2) the tool starts with closed, like under `>&-`.
  std::vector<int> ClosedDescriptors;
  // The capacity of the tool's stdout and stderr pipes, when not the
  // system's default.
  int PipeSize = 0;
  // The tool runs as this user (and group of the same number), when the
  // test may switch users (root): for limits that root is exempt from.
  std::optional<uid_t> User;
  // Standard output is a pipe that the test keeps open and never reads.
  bool StdoutUnread = false;
};

// How a run ended.
struct ToolExit {
  bool TimedOut = false;  // still running at the deadline (then killed)
  int Code = -1;          // the exit status, when it exited
  int Signal = 0;         // the signal that ended it, when one did
  bool exitedWith(int code) const { return !TimedOut && Signal == 0 && Code == code; }
  std::string describe() const;
};

class RunningTool {
 public:
  RunningTool(RunningTool&& other) noexcept;
  RunningTool& operator=(RunningTool&&) = delete;
  RunningTool(const RunningTool&) = delete;
  // Kills the tool's process group, then reaps the tool.
  ~RunningTool();

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Reads the tool's output until `condition` holds. False when the deadline
  // passes, or the tool has ended and closed its streams, first.
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = defaultDeadline);
  // While held, the tool's stdout (or stderr) is not read: a reader that
  // stopped reading. Held streams are still read by finish().
  void hold(bool out, bool err);
  // Closes the reading end of the tool's stdout: a reader that went away.
  void closeStdout();
  // Sends `signal` to the tool alone (not to its group).
  void signal(int signal) const;
  // Reads until the tool has ended and its output streams are closed; at the
  // deadline kills it and reports TimedOut.
  ToolExit finish(std::chrono::milliseconds deadline = defaultDeadline);

 private:
  friend RunningTool startProgram(const std::string& program, const std::string& name, const TempFolder&,
                                  const ToolOptions&);
  RunningTool(pid_t pid, int pidfd, int out, int err, int stdinWrite, int unreadOut = -1);
  bool streamsOpen() const { return outFd_ >= 0 || errFd_ >= 0; }
  // Waits up to `timeout` for output or the tool's end and takes what came.
  void pump(std::chrono::milliseconds timeout);
  void noteEnd();

  pid_t pid_;
  int pidfd_;
  int outFd_;
  int errFd_;
  int stdinWrite_;
  bool outHeld_ = false;
  bool errHeld_ = false;
  int unreadOut_;  // the read end of an unread standard output
  std::optional<ToolExit> exit_;
  std::string out_;
  std::string err_;
};

// Whether WithoutPermissionOverride can be had here: always for a user, for
// root only with the capability to drop capabilities.
bool canRunWithoutPermissionOverride();

// The ze-local that the tests run: ZE_LOCAL_BINARY, or the one that the
// environment variable ZE_E2E_TOOL names (to try the tests on another build).
const std::string& toolBinary();

// Starts toolBinary() with `options` in `workspace`. The environment is
// the test's own without ZE_LOCAL_* variables, with HOME set to the
// workspace's "home" folder and PATH as given.
// `localrun FLAGS...`, with the workspace's bin/ first on PATH, as the
// tests of localrun's flags run it.
ToolOptions localrunWith(const TempFolder& workspace, std::vector<std::string> flags = {});

RunningTool startTool(const TempFolder& workspace, const ToolOptions& options);

// The environment, as NAME=VALUE entries, that startTool() gives the tool.
std::vector<std::string> toolEnvironment(const TempFolder& workspace, const ToolOptions& options);

// Starts another program the same way (found through `path` unless it has a
// slash, run in `cwd` inside the workspace), for what a test runs beside the tool.
RunningTool startCommand(const TempFolder& workspace, const std::vector<std::string>& argv, const std::string& cwd,
                         const std::string& path);

struct ToolResult {
  ToolExit Exit;
  std::string Out;
  std::string Err;
};

// Starts the tool and reads its output until it has ended.
ToolResult runTool(const TempFolder& workspace, const ToolOptions& options,
                   std::chrono::milliseconds deadline = defaultDeadline);

// A loopback port nothing listens on now, for a service that will.
int freePort();

// Checks on the processes a run started, read from /proc.

// True when `pid` runs the tool and its main thread blocks every one of `signals`.
bool blocksSignals(pid_t pid, std::initializer_list<int> signals);
// True while `signal` waits, blocked, to be taken by process `pid`.
bool signalPending(pid_t pid, int signal);
// The processes of group `pgid` that have not ended, `except` left out.
std::vector<pid_t> liveProcessesInGroup(pid_t pgid, pid_t except);
// Waits until `pid` has ended (gone, or a zombie); false at the deadline.
bool awaitProcessEnd(pid_t pid, std::chrono::milliseconds deadline = defaultDeadline);
// Waits until no process of group `pgid` but `except` is running; gives the
// ones still running at the deadline.
std::vector<pid_t> awaitEmptyGroup(pid_t pgid, pid_t except, std::chrono::milliseconds deadline = defaultDeadline);

}  // namespace ze::e2e

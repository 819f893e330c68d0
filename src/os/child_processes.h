// The tool's own children as the kernel sees them, for a tool that is a
// child subreaper: processes orphaned below it are re-parented to it, and it
// must reap (or kill) them itself.
#pragma once

#include "os/error.h"
#include "os/unique_fd.h"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace ze::os {

// Makes orphaned descendants of this process its children instead of init's.
Status becomeChildSubreaper();

// The PIDs whose parent is this process, from /proc: the children files of
// our own threads, or, where the kernel has none, the stat file of every
// process on the machine.
std::vector<pid_t> listChildren();

// Calls `found` with each PID whose parent is this process, as soon as
// each thread's children are read (or, without children files, as /proc is
// read), so that a child that lives only briefly can be acted on while it
// lives.
void forEachChild(const std::function<void(pid_t)>& found);

// Calls `found` with each PID from `first` to `first + count - 1` whose
// parent is this process: a look at the PIDs given out just after a known
// one, without reading all of /proc.
void forEachChildAmong(pid_t first, int count, const std::function<void(pid_t)>& found);

// A child that has ended and is not reaped yet, left unreaped; nullopt when
// there is none.
std::optional<pid_t> endedChild();

// Every descendant of `root` (its children, theirs, and so on), from one
// read of /proc; a process that forks meanwhile may be missed, so a caller
// that kills them looks again.
std::vector<pid_t> listDescendants(pid_t root);

// Stops child `pid` (so it forks no more), then kills it; gives its pidfd,
// readable once it has ended. Only for an unreaped child of ours, whose PID
// therefore cannot have been reused.
Result<UniqueFd> stopAndKill(pid_t pid);

// Whether the text of /proc/PID/stat is that of a process already ending by
// itself: its only thread has begun to exit (the kernel's PF_EXITING), so
// none of its code runs again. One whose main thread ended while other
// threads run is not ending.
bool statShowsEndingAlone(std::string_view stat);

// The pidfd of child `pid` when it is ending by itself (above), to wait for
// it rather than kill it; nullopt otherwise.
std::optional<UniqueFd> endingChild(pid_t pid);

// Whether this process has any child, running or ended and unreaped; a
// single system call, where listChildren() reads all of /proc.
bool hasChildren();

// Reaps child `pid` if it has ended; true when it was reaped.
bool reapIfEnded(pid_t pid);

}  // namespace ze::os

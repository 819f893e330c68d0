// Launches one supervised child per "ze-" entry of the output folder. When a
// child has ended, its supervisor reports how it ended and prints everything
// it wrote. The children are started from the launcher's thread, in name
// order, and watched together from the thread that runs `watch`.
#pragma once

#include "os/cancellation.h"
#include "os/child_watch.h"
#include "supervisor/orphan_reaper.h"
#include "supervisor/process_registry.h"

#include <string>

namespace ze::supervisor {

// What the launcher, the supervisors and the signal watcher of one run share.
struct RunContext {
  os::CancelContext ctx;
  ProcessRegistry registry;
  OrphanReaper reaper;
  os::ChildWatch watch{ctx.fd()};
};

// Changes into `folderPath` and starts a supervised child for every entry
// whose name begins with "ze-", in name order. Returns once all are started;
// `run.watch.run()` then supervises them to their end. Ends the tool with
// status 1 when the folder cannot be listed.
void walkFolder(const std::string& folderPath, RunContext& run);

// Starts `program` (found through PATH, no arguments) and hands it to the
// watch, which reports its end.
void startProcess(RunContext& run, const std::string& program);

}  // namespace ze::supervisor

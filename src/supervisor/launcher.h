// Launches one supervised child per "ze-" entry of the output folder. Each
// supervisor runs its child to the end, then reports how it ended and prints
// everything it wrote.
#pragma once

#include "os/cancellation.h"
#include "os/wait_group.h"
#include "supervisor/orphan_reaper.h"
#include "supervisor/process_registry.h"

#include <string>
#include <thread>
#include <vector>

namespace ze::supervisor {

// What the launcher and the supervisors of one run share.
struct RunContext {
  os::CancelContext ctx;
  os::WaitGroup wg;
  ProcessRegistry registry;
  OrphanReaper reaper;
  std::vector<std::thread> supervisors;
};

// Changes into `folderPath` and starts a supervisor for every entry whose
// name begins with "ze-", in name order. Returns once all are launched.
// Ends the tool with status 1 when the folder cannot be listed.
void walkFolder(const std::string& folderPath, RunContext& run);

// Runs `program` (found through PATH, no arguments) from start to end.
void startProcess(RunContext& run, const std::string& program);

}  // namespace ze::supervisor

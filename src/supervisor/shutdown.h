// What the termination signals do to a run. The first SIGINT, SIGTERM or
// SIGHUP is logged and makes the one stop pass; the loop then waits, until
// a deadline, for the killed children to be reaped and their output read to
// its end. With --grace, a second one ends the grace at once; other later
// signals change nothing, and a signal after every child was done only cuts
// short the wait for a console reader that stopped reading.
#pragma once

#include "supervisor/launcher.h"

#include <chrono>

namespace ze::supervisor {

// How long after the stop pass the loop waits for the killed children and
// whatever holds their output.
constexpr auto killGrace = std::chrono::seconds(2);

// Reads every pending signal and acts on it.
void handlePendingSignals(RunContext& run);

// With --grace, once the grace has ended: kills what the stop pass asked to
// end and is still running.
void endGraceIfDue(RunContext& run);

}  // namespace ze::supervisor

// Launches one supervised child per "ze-" entry of the output folder. When a
// child is done, its supervisor reports how it ended and prints everything
// it wrote. Everything runs on the action's one thread: the children are
// started in name order and then watched together by one loop (see
// os/child_watch.h); only the console is written from threads of its own.
#pragma once

#include "io/child_watch.h"
#include "io/console_printer.h"
#include "os/termination_signals.h"
#include "supervisor/end_summary.h"
#include "supervisor/follow_output.h"
#include "supervisor/localrun.h"
#include "supervisor/log_files.h"
#include "supervisor/orphan_reaper.h"
#include "supervisor/process_registry.h"
#include "supervisor/proxy_check.h"
#include "supervisor/readiness_probe.h"
#include "supervisor/service_control.h"

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ze::supervisor {

// What the launcher, the supervisors and the signal handling of one run
// share. The signals come first: every thread created afterwards (the
// printer's) inherits their mask.
struct RunContext final : ServiceControl::Run {
  using Clock = std::chrono::steady_clock;

  // Fails when the signals or the children cannot be watched.
  static Result<std::unique_ptr<RunContext>> create(const LocalrunOptions& options);
  ~RunContext() = default;
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  os::TerminationSignals Signals;
  io::ConsolePrinter Printer;
  // Shared by every child's captured output; locked, since the printer's
  // threads destroy what they printed.
  std::shared_ptr<io::CaptureBudget> Budget;
  io::ChildWatch Watch;
  ProcessRegistry Registry;
  OrphanReaper Reaper;
  std::optional<rlim_t> ChildOpenFiles;  // the soft limit on open files the children get
  LocalrunOptions Options;
  std::unique_ptr<FollowOutput> Follow;        // with --follow
  std::unique_ptr<ReadinessProbes> Readiness;  // with --follow
  std::unique_ptr<LogFiles> Logs;              // with --logs
  bool LogsAbandoned = false;                  // its writer did not finish in time
  bool RoutesShown = false;
  std::unique_ptr<ProxyCheck> Proxy;                 // the routes, until it is known whether the proxy runs
  std::optional<supervisor::EndSummary> EndSummary;  // with --summary or --follow

  // Set by the first termination signal, the cancellation of the run: from
  // then on no start is made.
  bool Stopping = false;
  std::optional<Clock::time_point> StopDeadline;  // the end of waiting for the killed children
  std::optional<Clock::time_point> GraceEnd;      // with --grace: when the stopped children are killed
  bool Ended = false;                             // every child was done before any signal
  // With --restart: each service's backoff, and the restarts waiting for
  // their time, which the stop cancels.
  std::map<std::string, RestartBackoff> Backoffs;
  std::multimap<Clock::time_point, std::string> PendingRestarts;
  bool SignalledAfterEnd = false;
  // Each service's state, and what the control socket and --watch do to it.
  ServiceControl Control;

  // What the service control asks of the run.
  bool stopping() const override { return Stopping; }
  std::optional<std::chrono::milliseconds> queuedStartIn(const std::string& program) const override;
  void queueStartNow(const std::string& program) override;
  void cancelQueuedStarts(const std::string& program) override;

 private:
  RunContext(os::TerminationSignals signals, std::shared_ptr<io::CaptureBudget> budget, io::ChildWatch watch,
             LocalrunOptions options)
      : Signals(std::move(signals)),
        Budget(std::move(budget)),
        Watch(std::move(watch)),
        Options(std::move(options)),
        Control(*this, Watch, Options) {}
};

// Changes into `folderPath` and starts a supervised child for every entry
// whose name begins with "ze-", in name order, looking for a termination
// signal before each start. Returns once all are started; fails, having
// started nothing, when the folder cannot be listed.
Status walkFolder(const std::string& folderPath, RunContext& run);

// Starts `program` (found through PATH, no arguments) and hands it to the
// watch, which reports its end.
void startProcess(RunContext& run, const std::string& program);

// Starts the services whose restart is due.
void startDueRestarts(RunContext& run);

// The error text of a child's end, or nullopt when it ended successfully.
// In the live view the text names the program, as the output around it
// comes from many.
std::optional<std::string> failureText(const io::ChildOutcome& outcome, const CommandHandle& handle);

}  // namespace ze::supervisor

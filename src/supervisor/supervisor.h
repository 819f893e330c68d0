// The supervisor of one localrun: it owns everything the run knows (the
// signals, the children and their output, the restarts waiting for their
// time, each service's state) and the phase the run is in. Everything runs
// on the action's one thread, in one loop over one epoll set (see
// io/child_watch.h); only the console is written from threads of its own.
//
// The phase moves one way: running, then on the first SIGINT, SIGTERM or
// SIGHUP either the graceful stop (with --grace: the stop pass asked every
// process to end and waits out the grace) or the killing (the stop pass
// killed them and the loop waits, until a deadline, for them to be reaped
// and their output read to its end); a second signal in the graceful stop
// kills at once. A run whose children were all done before any signal ends
// in the ended phase, where a signal only cuts short the wait for a console
// reader that stopped reading.
//
// The work is spread over files by concern: the start and end of one
// service (launcher.cc), the termination signals (shutdown.cc), the loop
// (supervisor.cc) and the end of the run (run_end.cc).
#pragma once

#include "io/capture_budget.h"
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
#include "supervisor/restart_policy.h"
#include "supervisor/service_control.h"

#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ze::supervisor {

class Supervisor final : private ServiceControl::Run {
 public:
  using Clock = std::chrono::steady_clock;

  // Fails when the signals or the children cannot be watched, or the log
  // files of --logs cannot be written. The signals are taken over first:
  // every thread created afterwards (the printer's) inherits their mask.
  static Result<std::unique_ptr<Supervisor>> create(const LocalrunOptions& options,
                                                    std::optional<rlim_t> childOpenFiles, Colour colour);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Sends the log's lines through the console printer, after what it
  // already holds.
  void logToConsole();

  // Listens on WORKSPACE/.ze-local/control.sock and, with --watch, watches
  // `programFolder` (see service_control.h); removes them again.
  void openControl(const std::string& workspace, const std::string& programFolder);
  void closeControl();

  // Changes into `folderPath` and starts a supervised child for every entry
  // whose name begins with "ze-", in name order, looking for a termination
  // signal before each start. Returns once all are started; fails, having
  // started nothing, when the folder cannot be listed.
  Status walkFolder(const std::string& folderPath);

  // The loop: until every child is done, or, after the stop pass, until the
  // deadline. Once the killed children are all reaped, what they left
  // behind is killed, so that nothing holds their output open.
  void supervise();

  // After the loop: the end summary, and the wait for the console.
  RunEnd end();
  // The last resort: nothing may keep running when the supervisor cannot
  // go on. Returns the error to tell.
  Error endAfterFailure(const char* what);

 private:
  enum class Phase {
    running,       // services start, end and restart
    gracefulStop,  // with --grace: SIGTERM went to every process, which has until graceEnd_
    killing,       // the stop pass is done: the killed have until stopDeadline_ to be reaped
    ended,         // every child was done before any signal
  };
  // How long after the stop pass the loop waits for the killed children and
  // whatever holds their output.
  static constexpr auto killGrace = std::chrono::seconds(2);

  // One start of a service, as its end is told.
  struct Start {
    std::shared_ptr<CommandHandle> Handle;
    pid_t PID;
    std::shared_ptr<FollowOutput::Service> Followed;
    Clock::time_point At;
  };

  Supervisor(os::TerminationSignals signals, std::shared_ptr<io::CaptureBudget> budget,
             std::unique_ptr<os::Offload> offload, io::ChildWatch watch, LocalrunOptions options,
             std::optional<rlim_t> childOpenFiles);

  // What the service control asks of the run.
  bool stopping() const override { return phase_ == Phase::gracefulStop || phase_ == Phase::killing; }
  std::optional<std::chrono::milliseconds> queuedStartIn(const std::string& program) const override;
  void queueStartNow(const std::string& program) override;
  void cancelQueuedStarts(const std::string& program) override;

  // launcher.cc: starts `program` (found through PATH, no arguments) and
  // hands it to the watch, which reports its end.
  void startProcess(const std::string& program);
  void reportStartFailure(const std::string& program, const Error& error);
  void watchService(const Start& start, const std::shared_ptr<LogFiles::Service>& logged);
  void serviceEnded(const Start& start, const io::ChildOutcome& outcome, std::unique_ptr<io::ChildOutput> output);
  void reportEnd(const CommandHandle& handle, const std::optional<std::string>& failure,
                 std::unique_ptr<io::ChildOutput> output);
  void recordEnd(const CommandHandle& handle, const io::ChildOutcome& outcome, size_t dropped,
                 std::chrono::milliseconds uptime);
  // With --restart, queues the next start of a service that ended, unless
  // the run is stopping or the service has had its restarts.
  void scheduleRestart(const std::string& program, const std::optional<std::string>& failure,
                       const io::ChildOutcome& outcome, std::chrono::milliseconds uptime);
  void startDueRestarts();

  // shutdown.cc: reads every pending signal and acts on it.
  void handlePendingSignals();
  void handleSignal(int signal);
  void stop();
  // With --grace, once the grace has ended: kills what the stop pass asked
  // to end and is still running.
  void endGraceIfDue();
  void endGrace();
  void giveUpControl();

  // supervisor.cc: one round's wake-up, and the work after it.
  std::optional<Clock::time_point> nextDeadline() const;
  void probeReadiness();
  void awaitOrphansInGrace();

  // run_end.cc
  RunEnd endStopped();
  RunEnd endNormally();
  bool signalled() const;
  bool awaitPrinted();
  void reportUnshown();
  void writeEndSummary();

  // In this order: the signals before the printer's threads, the control
  // (which watches descriptors through the watch) gone first.
  os::TerminationSignals signals_;
  io::ConsolePrinter printer_;
  // Shared by every child's captured output; locked, since the printer's
  // threads destroy what they printed.
  std::shared_ptr<io::CaptureBudget> budget_;
  // The stop's signals, the ended pipes' closes and the control folder's
  // removal, off the loop's thread; before the watch, the registry and the
  // control, which hand it work.
  std::unique_ptr<os::Offload> offload_;
  io::ChildWatch watch_;
  ProcessRegistry registry_;
  OrphanReaper reaper_;
  std::optional<rlim_t> childOpenFiles_;  // the soft limit on open files the children get
  LocalrunOptions options_;
  std::unique_ptr<FollowOutput> follow_;        // with --follow
  std::unique_ptr<ReadinessProbes> readiness_;  // with --follow
  std::unique_ptr<LogFiles> logs_;              // with --logs
  bool logsAbandoned_ = false;                  // its writer did not finish in time
  bool routesShown_ = false;
  std::unique_ptr<ProxyCheck> proxy_;     // the routes, until it is known whether the proxy runs
  std::optional<EndSummary> endSummary_;  // with --summary or --follow

  Phase phase_ = Phase::running;
  Clock::time_point graceEnd_;      // in the graceful stop
  Clock::time_point stopDeadline_;  // in the graceful stop and the killing: the end of waiting for the killed
  bool signalledAfterEnd_ = false;  // in the ended phase
  // With --restart: each service's backoff, and the restarts waiting for
  // their time, which the stop cancels.
  std::map<std::string, RestartBackoff> backoffs_;
  std::multimap<Clock::time_point, std::string> pendingRestarts_;
  // Each service's state, and what the control socket and --watch do to it.
  ServiceControl control_;
};

}  // namespace ze::supervisor

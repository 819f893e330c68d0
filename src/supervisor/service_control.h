// What a running localrun knows of each service, and what can be done to
// one service while the others run on: the requests of its control socket
// (status, restart, stop, start; see control_protocol.h) and, with
// --watch, the restart of a service whose program or config in bin/ was
// replaced.
//
// Each service is in one phase. A requested stop follows the stop pass's
// rules for that one service: SIGTERM to it and its descendants, SIGKILL
// once --grace is over (at once without a grace), and whatever of its
// descendants is left is killed when it has ended. A stopped service stays
// stopped, whatever --restart says, until it is started. An action is
// answered once it is done: the stop made and the new start made, or
// failed. Used from the loop's one thread only.
#pragma once

#include "io/child_watch.h"
#include "os/unique_fd.h"
#include "supervisor/control_protocol.h"
#include "supervisor/control_server.h"
#include "supervisor/follow_output.h"
#include "supervisor/localrun.h"
#include "supervisor/process_registry.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ze::supervisor {

class ProgramWatch;

class ServiceControl {
 public:
  using Clock = std::chrono::steady_clock;

  // What the control asks of the run it is part of: whether the run is
  // stopping, and the run's queue of starts waiting for their time.
  class Run {
   public:
    // From the first termination signal on: no start is made then.
    virtual bool stopping() const = 0;
    // How long until the queued start of `program`; nullopt when none is.
    virtual std::optional<std::chrono::milliseconds> queuedStartIn(const std::string& program) const = 0;
    // Queues a start of `program` due at once, in place of any queued one.
    virtual void queueStartNow(const std::string& program) = 0;
    virtual void cancelQueuedStarts(const std::string& program) = 0;

   protected:
    ~Run() = default;
  };

  // `watch` has the socket's and the program folder's descriptors watched,
  // and counts each child's output; of the options, --grace and --watch.
  ServiceControl(Run& run, io::ChildWatch& watch, const LocalrunOptions& options);
  ~ServiceControl();
  ServiceControl(const ServiceControl&) = delete;
  ServiceControl& operator=(const ServiceControl&) = delete;

  // Listens on WORKSPACE/.ze-local/control.sock and, with --watch, watches
  // `programFolder`. What cannot be had is logged; the run goes on without it.
  void open(const std::string& workspace, const std::string& programFolder);
  // Removes the socket and its folder, on `removal` when given (see
  // ControlServer::close). Once the run stops, the requests it will not
  // finish are told so; before, they get no answer.
  void close(os::Offload* removal = nullptr);

  // What the launcher tells of each start and end.
  void started(const std::shared_ptr<CommandHandle>& handle, std::shared_ptr<FollowOutput::Service> followed);
  void failedToStart(const std::string& program, const std::string& reason);
  // True when the end was asked for: no restart policy applies to it then.
  bool ended(const CommandHandle& handle, const io::ChildOutcome& outcome, size_t dropped);

  // The restart of one service for `reason` ("requested", "bin/ze-mail
  // changed"); a stopped one stays stopped.
  void restart(const std::string& program, const std::string& reason);

  std::optional<Clock::time_point> nextDeadline() const;
  // Called after every round of the loop: the graces that are over, the
  // idle clients, the replaced programs, and, once the run stops, the
  // requests it will not finish.
  void poll();
  // Whether the run is to go on with no service running: one is stopped
  // and may be started again, or --watch waits for a program to come.
  bool holdsRun() const;

  StatusDocument status() const;

 private:
  enum class Phase {
    running,   // started, not asked to stop
    stopping,  // asked to stop (Then says what follows)
    queued,    // waiting in the run's pending starts
    stopped,   // stopped on request, until started
    ended,     // ended, and no start is pending
  };
  enum class Then { stay, start };
  struct Service {
    std::string Program;
    Phase State = Phase::ended;
    Then AfterStop = Then::stay;
    std::shared_ptr<CommandHandle> Handle;  // the current or last start
    std::shared_ptr<FollowOutput::Service> Followed;
    std::optional<int> Port;
    std::chrono::system_clock::time_point StartedAt;
    Clock::time_point StartedSteady;
    int Starts = 0;
    std::optional<std::string> LastEnd;
    uint64_t EndedOutput = 0;  // of the starts that ended
    uint64_t EndedDropped = 0;
    std::vector<os::UniqueFd> Descendants;  // pidfds, found at the stop
  };
  enum class Expect { start, stop };
  struct Waiter {
    ControlServer::ClientId Client;
    ControlCommand Command;
    std::vector<std::string> Programs;
    std::map<std::string, Expect> Expecting;
    std::map<std::string, ActionResult> Results;
  };

  void onRequest(ControlServer::ClientId client, const ControlRequest& request);
  std::optional<std::string> resolveName(const std::string& name) const;
  void act(Waiter& waiter, const std::string& program);
  void beginStop(Service& service, Then then);
  void killNow(Service& service);
  void setState(Service& service, Phase state);
  void queueStart(Service& service);
  void resolve(const std::string& program, Expect event, const ActionResult& result);
  void answerDone();
  // Once the run stops: the requests it will not finish are told so.
  void answerUnfinished();
  ServiceStatus statusOf(const Service& service) const;

  Run& run_;
  io::ChildWatch& watch_;
  std::chrono::milliseconds grace_;
  bool watchPrograms_;
  std::map<std::string, Service> services_;
  // The services in the grace of a stop asked for one by one, and when it ends.
  std::map<std::string, Clock::time_point> graceEnds_;
  size_t stoppedCount_ = 0;  // services in Phase::stopped
  std::vector<Waiter> waiters_;
  std::unique_ptr<ControlServer> server_;
  std::unique_ptr<ProgramWatch> programs_;
};

}  // namespace ze::supervisor

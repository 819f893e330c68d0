/*
 * Keeps one record per service, moves it from state to state, and answers the clients that ask for
 * a status, a start, a stop or a restart. A request other than status becomes a waiter: act() sets
 * each named service going and notes which event the waiter expects of it. When started(),
 * failedToStart() or ended() is told of that event, resolve() files the result, and answerDone()
 * replies once every service named has one. Stops run over several rounds: beginStop() asks,
 * poll() kills when the grace is over, and ended() settles the state and queues the new start if
 * one is due.
 */
#include "supervisor/service_control.h"

#include "os/child_processes.h"
#include "os/local_port.h"
#include "os/logger.h"
#include "os/pidfd.h"
#include "os/text/printable.h"
#include "supervisor/end_summary.h"
#include "supervisor/program_watch.h"
#include "supervisor/readiness_probe.h"

#include <unistd.h>
#include <csignal>

#include <fmt/chrono.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ctime>

namespace ze::supervisor {

namespace {

// restart() compares its reason with this text: a client's request brings a stopped service back,
// a changed program does not.
constexpr std::string_view requested = "requested";

int64_t millisecondsOf(ServiceControl::Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// RFC 3339 in UTC with milliseconds: 2026-12-21T22:05:01.123Z.
std::string rfc3339(std::chrono::system_clock::time_point at) {
  // The cut to whole seconds leaves 0 to 999 milliseconds for any time since 1970, and the format
  // pads them: 7 ms is written as .007.
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(at);
  auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(at - seconds).count();
  std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", utc, milliseconds);
}

// A send to a process that has already ended fails, and the result is dropped because nothing is
// left to signal.
void signalAll(const std::vector<os::UniqueFd>& pidfds, int signal) {
  for (const auto& pidfd : pidfds) (void)os::pidfdSendSignal(pidfd.get(), signal);
}

// The descendants of `pid` not yet in `known`, by pidfd, so that none of
// them can be mistaken for a process that later gets its PID.
void addDescendants(pid_t pid, std::vector<os::UniqueFd>& known) {
  for (pid_t descendant : os::listDescendants(pid)) {
    // A descendant may end between the listing and this open; it then yields no descriptor and is
    // passed over.
    os::UniqueFd pidfd(os::pidfdOpen(descendant));
    if (pidfd) known.push_back(std::move(pidfd));
  }
}

}  // namespace

ServiceControl::ServiceControl(Run& run, io::ChildWatch& watch, const LocalrunOptions& options)
    : run_(run), watch_(watch), grace_(options.Grace), watchPrograms_(options.Watch) {}
ServiceControl::~ServiceControl() = default;

// Neither part is required: when the control server or the folder watch cannot be created, the
// reason is logged and the run goes on without it. That is why the other methods test server_ and
// programs_ before using them.
void ServiceControl::open(const std::string& workspace, const std::string& programFolder) {
  auto server = ControlServer::create(
      workspace, watch_,
      [this](ControlServer::ClientId client, const ControlRequest& request) { onRequest(client, request); });
  if (server)
    server_ = std::move(*server);
  else
    os::logger::log(server.error().message());
  if (!watchPrograms_) return;
  auto programs = ProgramWatch::create(programFolder, watch_);
  if (programs)
    programs_ = std::move(*programs);
  else
    os::logger::logf("Cannot watch {}/: {}", os::printable(programFolder), programs.error().message());
}

void ServiceControl::close(os::Offload* removal) {
  // Must come before the server is closed, since the answers go out through it.
  answerUnfinished();
  programs_.reset();
  if (server_) server_->close(removal);
  server_.reset();
  waiters_.clear();
}

// Every change of a service's state comes here, so that holdsRun() needs no
// walk over thousands of services on each round of the loop.
void ServiceControl::setState(Service& service, Phase state) {
  // Leaving is counted before entering, so setting a stopped service to stopped again takes the
  // count from 1 to 0 and back to 1.
  if (service.State == Phase::stopped) --stoppedCount_;
  if (state == Phase::stopped) ++stoppedCount_;
  service.State = state;
}

void ServiceControl::started(const std::shared_ptr<CommandHandle>& handle,
                             std::shared_ptr<FollowOutput::Service> followed) {
  // The first start creates the record and later ones reuse it, so the number of starts, the
  // output totals and the last end carry over from process to process. The handle's process must
  // exist by now, as its PID goes into the result.
  Service& service = services_[handle->Program];
  service.Program = handle->Program;
  setState(service, Phase::running);
  service.AfterStop = Then::stay;
  service.Handle = handle;
  service.Followed = std::move(followed);
  // Read anew at each start, so a config rewritten with another port takes effect with the
  // restart.
  service.Port = configuredPort(handle->Program);
  // The wall clock gives the start time shown to people; the steady clock gives the uptime, which
  // a change of the system's time must not bend.
  service.StartedAt = std::chrono::system_clock::now();
  service.StartedSteady = Clock::now();
  ++service.Starts;
  // Descriptors gathered while stopping an earlier process must not be signalled in the next stop.
  service.Descendants.clear();
  resolve(handle->Program, Expect::start, {handle->Program, "started", handle->Process->pid(), std::nullopt});
  answerDone();
}

void ServiceControl::failedToStart(const std::string& program, const std::string& reason) {
  Service& service = services_[program];
  service.Program = program;
  setState(service, Phase::ended);
  // Only a running or stopping service needs a handle; beginStop() and killNow() dereference it
  // without a test.
  service.Handle.reset();
  service.Followed.reset();
  // A failed start counts too: one good start and one failed one show as 1 restart.
  ++service.Starts;
  service.LastEnd = "failed to start: " + reason;
  resolve(program, Expect::start, {program, "failed", std::nullopt, reason});
  answerDone();
}

// True when the end completes a stop begun by beginStop(), whose follow-up is then settled here.
// False when the service ended by itself, or when the handle is not the one the service has now.
bool ServiceControl::ended(const CommandHandle& handle, const io::ChildOutcome& outcome, size_t dropped) {
  auto found = services_.find(handle.Program);
  // Compared by identity, not by name: a late end of an earlier process must not change the state
  // of the one that replaced it.
  if (found == services_.end() || found->second.Handle.get() != &handle) return false;
  Service& service = found->second;
  // The finished process's counts are folded into the totals, to which statusOf() adds those of
  // the live one: 300 bytes from ended processes and 50 so far are shown as 350.
  service.EndedOutput += outcome.OutputBytes;
  service.EndedDropped += dropped;
  service.LastEnd = describeEnding(outcome.Status, handle.Killed ? StopPassKill::yes : StopPassKill::no);
  service.Followed.reset();
  if (service.State != Phase::stopping) {
    setState(service, Phase::ended);
    return false;
  }
  // What it left behind goes with it.
  signalAll(service.Descendants, SIGKILL);
  service.Descendants.clear();
  // Without this, poll() would later try to kill a service that has already stopped.
  graceEnds_.erase(service.Program);
  resolve(service.Program, Expect::stop, {service.Program, "stopped", std::nullopt, std::nullopt});
  // Once the whole run is stopping, a restart ends as a plain stop, and whoever waited for the
  // start is told "stopped".
  if (service.AfterStop == Then::start && !run_.stopping()) {
    queueStart(service);
  } else {
    setState(service, Phase::stopped);
    // Those waiting for a start that the stop overtook learn where it stands.
    resolve(service.Program, Expect::start, {service.Program, "stopped", std::nullopt, std::nullopt});
  }
  answerDone();
  return true;
}

void ServiceControl::queueStart(Service& service) {
  setState(service, Phase::queued);
  run_.queueStartNow(service.Program);
}

// The service must be running or stopping. While it is stopping, a further call changes only what
// follows: a restart turns a stop into a restart, and a stop turns a restart into a stop.
void ServiceControl::beginStop(Service& service, Then then) {
  service.AfterStop = then;
  if (service.State == Phase::stopping) return;
  setState(service, Phase::stopping);
  CommandHandle& handle = *service.Handle;
  // Taken while the process still lives: once it has ended, its children get another parent and
  // can no longer be found through it.
  addDescendants(handle.Process->pid(), service.Descendants);
  if (grace_.count() == 0) {
    killNow(service);
    return;
  }
  ProcessRegistry::terminate(handle, grace_);
  signalAll(service.Descendants, SIGTERM);
  // With a grace of 5 s begun at second 100, poll() calls killNow() from second 105 on, unless
  // ended() has removed the entry before.
  graceEnds_[service.Program] = Clock::now() + grace_;
}

void ServiceControl::killNow(Service& service) {
  graceEnds_.erase(service.Program);
  CommandHandle& handle = *service.Handle;
  // Looked up again for descendants forked since the stop began. A reaped process is left out
  // because its PID may by now name another one. The state stays stopping until ended() is told.
  if (!handle.Process->reaped()) addDescendants(handle.Process->pid(), service.Descendants);
  // Stopped first, so that none forks a successor between the kills.
  signalAll(service.Descendants, SIGSTOP);
  ProcessRegistry::kill(handle);
  signalAll(service.Descendants, SIGKILL);
}

void ServiceControl::restart(const std::string& program, const std::string& reason) {
  auto found = services_.find(program);
  if (found == services_.end() || run_.stopping()) return;
  Service& service = found->second;
  // A service that someone stopped stays stopped when its program is merely replaced.
  if (service.State == Phase::stopped && reason != requested) return;
  os::logger::logf("Restarting {} ({})", os::printable(program), os::printable(reason));
  if (service.State == Phase::running || service.State == Phase::stopping)
    beginStop(service, Then::start);
  else
    queueStart(service);
}

std::optional<std::string> ServiceControl::resolveName(const std::string& name) const {
  if (services_.contains(name)) return name;
  // The exact name wins: "mail" means ze-mail only when no service is called "mail" itself.
  if (std::string full = "ze-" + name; services_.contains(full)) return full;
  return std::nullopt;
}

void ServiceControl::onRequest(ControlServer::ClientId client, const ControlRequest& request) {
  if (request.Command == ControlCommand::status) {
    server_->answer(client, encodeStatusAnswer(status()));
    return;
  }
  if (run_.stopping()) {
    server_->answer(client, encodeErrorAnswer("localrun is stopping every service"));
    return;
  }
  Waiter waiter{client, request.Command, {}, {}, {}};
  std::vector<std::string> unknown;
  for (const auto& name : request.Services) {
    // A service named twice, as "mail" and "ze-mail", is listed once. Results are kept by program,
    // so a duplicate would leave two programs against one result, and answerDone() would never
    // find the waiter complete.
    auto program = resolveName(name);
    if (!program)
      unknown.push_back(name);
    else if (std::find(waiter.Programs.begin(), waiter.Programs.end(), *program) == waiter.Programs.end())
      waiter.Programs.push_back(*program);
  }
  // One unknown name refuses the whole request before any service is touched.
  if (!unknown.empty()) {
    std::vector<std::string> known;
    for (const auto& [program, service] : services_) known.push_back(program);
    server_->answer(client, encodeErrorAnswer(fmt::format("unknown service \"{}\"; the services are {}",
                                                          fmt::join(unknown, "\", \""), fmt::join(known, ", "))));
    return;
  }
  waiters_.push_back(std::move(waiter));
  // By index: acting may add waiters' results, but answers only come after.
  size_t index = waiters_.size() - 1;
  std::vector<std::string> programs = waiters_[index].Programs;
  for (const auto& program : programs) act(waiters_[index], program);
  // Some results may be there already, such as "running" for a start of a running service; a
  // request with nothing left to wait for is answered at once.
  answerDone();
}

// Leaves either a result, when there is nothing to wait for, or an expected event that resolve()
// will match later.
void ServiceControl::act(Waiter& waiter, const std::string& program) {
  Service& service = services_.at(program);
  auto now = [&](std::string outcome) {
    std::optional<pid_t> pid;
    if (service.State == Phase::running) pid = service.Handle->Process->pid();
    waiter.Results[program] = {program, std::move(outcome), pid, std::nullopt};
  };
  switch (waiter.Command) {
    case ControlCommand::restart:
      // Noted before the restart is set off, since an event told earlier would find no one
      // expecting it.
      waiter.Expecting[program] = Expect::start;
      restart(program, std::string(requested));
      return;
    case ControlCommand::start:
      if (service.State == Phase::running) return now("running");
      waiter.Expecting[program] = Expect::start;
      if (service.State == Phase::stopping) {
        // The stop under way is not broken off; it becomes a restart, and those waiting for the
        // stop still get their "stopped".
        service.AfterStop = Then::start;
      } else {
        os::logger::logf("Starting {} ({})", os::printable(program), requested);
        queueStart(service);
      }
      return;
    case ControlCommand::stop:
      if (service.State == Phase::running || service.State == Phase::stopping) {
        waiter.Expecting[program] = Expect::stop;
        os::logger::logf("Stopping {} ({})", os::printable(program), requested);
        beginStop(service, Then::stay);
        return;
      }
      // No process is live here, but a start may be queued. It is cancelled, and the clients
      // waiting for it are told "stopped" below, as it will not come.
      run_.cancelQueuedStarts(program);
      setState(service, Phase::stopped);
      now("not running");
      resolve(program, Expect::start, {program, "stopped", std::nullopt, std::nullopt});
      return;
    case ControlCommand::status:
      return;
  }
}

void ServiceControl::resolve(const std::string& program, Expect event, const ActionResult& result) {
  for (auto& waiter : waiters_) {
    auto expecting = waiter.Expecting.find(program);
    // A restart expects only the start, so the "stopped" in its middle, told as a stop event,
    // passes it by.
    if (expecting == waiter.Expecting.end() || expecting->second != event) continue;
    ActionResult outcome = result;
    if (waiter.Command == ControlCommand::restart && outcome.Outcome == "started") outcome.Outcome = "restarted";
    waiter.Results[program] = std::move(outcome);
    // Each expectation is met once: a later start of this service must not overwrite the result
    // while the waiter still waits for others.
    waiter.Expecting.erase(expecting);
  }
}

void ServiceControl::answerDone() {
  if (!server_) return;
  // Sent once the list is settled: an answer lets its client's next request
  // in, which may add a waiter.
  std::vector<std::pair<ControlServer::ClientId, std::string>> answers;
  std::erase_if(waiters_, [&](const Waiter& waiter) {
    // Results come in any order but are sent in the order of the request.
    if (waiter.Results.size() < waiter.Programs.size()) return false;
    std::vector<ActionResult> results;
    for (const auto& program : waiter.Programs) results.push_back(waiter.Results.at(program));
    answers.emplace_back(waiter.Client, encodeActionAnswer(results));
    return true;
  });
  for (const auto& [client, line] : answers) server_->answer(client, line);
}

std::optional<ServiceControl::Clock::time_point> ServiceControl::nextDeadline() const {
  std::optional<Clock::time_point> next;
  auto take = [&](std::optional<Clock::time_point> due) {
    if (due && (!next || *due < *next)) next = due;
  };
  for (const auto& [program, end] : graceEnds_) take(end);
  if (server_) take(server_->nextDeadline());
  if (programs_) take(programs_->nextDeadline());
  return next;
}

void ServiceControl::poll() {
  auto now = Clock::now();
  // Once the run stops, the stop pass has every process in hand.
  std::vector<std::string> due;
  // The names are gathered first because killNow() erases from the map walked here.
  for (const auto& [program, end] : graceEnds_)
    if (now >= end && !run_.stopping()) due.push_back(program);
  for (const std::string& program : due) killNow(services_.at(program));
  if (server_) server_->dropIdle(now);
  if (programs_)
    for (const auto& change : programs_->takeSettled(now))
      if (!run_.stopping()) restart(change.Program, change.Entry + " changed");
  answerUnfinished();
}

void ServiceControl::answerUnfinished() {
  if (!run_.stopping() || waiters_.empty() || !server_) return;
  // The list is emptied before the first answer goes out, since an answer may let in that client's
  // next request.
  std::vector<Waiter> unfinished = std::move(waiters_);
  waiters_.clear();
  for (const auto& waiter : unfinished)
    server_->answer(waiter.Client, encodeErrorAnswer("localrun is stopping every service"));
}

// A service stopped on request can be started by a client, and a watched one by a new program, so
// both keep the run open. A service that ended by itself does not.
bool ServiceControl::holdsRun() const {
  if (run_.stopping()) return false;
  if (watchPrograms_) return true;
  return stoppedCount_ > 0;
}

ServiceStatus ServiceControl::statusOf(const Service& service) const {
  ServiceStatus status;
  status.Name = service.Program;
  status.Port = service.Port;
  status.Restarts = std::max(service.Starts - 1, 0);
  status.LastEnd = service.LastEnd;
  status.OutputBytes = service.EndedOutput;
  status.DroppedBytes = service.EndedDropped;
  // A process that has been reaped is no longer live, even if ended() has not been told of it yet.
  bool live = (service.State == Phase::running || service.State == Phase::stopping) && service.Handle &&
              service.Handle->Process && !service.Handle->Process->reaped();
  if (live) {
    const os::Child& child = *service.Handle->Process;
    status.PID = child.pid();
    status.StartedAt = rfc3339(service.StartedAt);
    status.UptimeMs = millisecondsOf(Clock::now() - service.StartedSteady);
    if (auto count = watch_.outputCount(child)) {
      status.OutputBytes += count->Read;
      status.DroppedBytes += count->Dropped;
    }
    if (service.Followed) status.DroppedBytes += FollowOutput::dropped(*service.Followed);
  }
  // Set only for a service with a port, so the state below reads it only after testing the port.
  if (service.Port) status.Ready = live && os::acceptsLocalConnections(*service.Port);
  auto pending = run_.queuedStartIn(service.Program);
  // Tested first, because the old process may still be live during a restart and would otherwise
  // show as running or ready. A plain stop does show so until its process ends.
  if (service.State == Phase::stopping && service.AfterStop == Then::start) {
    status.State = "restarting";
  } else if (live) {
    status.State = !service.Port ? "running" : *status.Ready ? "ready" : "starting";
  } else if (pending) {
    status.State = "restarting";
    status.RestartInMs = pending->count();
  } else {
    status.State = service.State == Phase::stopped ? "stopped" : "ended";
  }
  return status;
}

StatusDocument ServiceControl::status() const {
  StatusDocument document;
  document.PID = ::getpid();
  document.Workspace = server_ ? server_->workspace() : std::string();
  for (const auto& [program, service] : services_) document.Services.push_back(statusOf(service));
  return document;
}

}  // namespace ze::supervisor

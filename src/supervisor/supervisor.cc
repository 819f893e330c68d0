#include "supervisor/supervisor.h"

#include "os/child_processes.h"
#include "os/file_system.h"
#include "os/logger.h"
#include "os/read_file.h"
#include "os/text/printable.h"
#include "supervisor/route_summary.h"
#include "supervisor/start_hints.h"

#include <algorithm>
#include <string_view>

namespace ze::supervisor {

namespace {

using Clock = Supervisor::Clock;

constexpr std::string_view servicePrefix = "ze-";
// In the folder, where localbuild writes it.
constexpr std::string_view caddyfileName = "Caddyfile";
constexpr size_t maxCaddyfileSize = 1 << 20;

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

}  // namespace

Result<std::unique_ptr<Supervisor>> Supervisor::create(const LocalrunOptions& options,
                                                       std::optional<rlim_t> childOpenFiles, Colour colour) {
  ZE_TRY_ASSIGN(auto signals, os::TerminationSignals::create());
  auto budget = std::make_shared<io::CaptureBudget>(options.CaptureMemory);
  auto offload = std::make_unique<os::Offload>();
  ZE_TRY_ASSIGN(auto watch, io::ChildWatch::create(signals.fd(), budget, offload.get()));
  std::unique_ptr<Supervisor> run(new Supervisor(std::move(signals), std::move(budget), std::move(offload),
                                                 std::move(watch), options, childOpenFiles));
  if (options.Follow) {
    run->follow_ = std::make_unique<FollowOutput>(run->printer_, run->watch_, colour);
    run->readiness_ = std::make_unique<ReadinessProbes>(options.ReadyTimeout);
  }
  if (options.Summary || options.Follow) run->endSummary_.emplace();
  if (options.Logs) {
    ZE_TRY_ASSIGN(run->logs_, LogFiles::open(run->watch_));
  }
  return run;
}

Supervisor::Supervisor(os::TerminationSignals signals, std::shared_ptr<io::CaptureBudget> budget,
                       std::unique_ptr<os::Offload> offload, io::ChildWatch watch, LocalrunOptions options,
                       std::optional<rlim_t> childOpenFiles)
    : signals_(std::move(signals)),
      budget_(std::move(budget)),
      offload_(std::move(offload)),
      watch_(std::move(watch)),
      registry_(offload_.get()),
      childOpenFiles_(childOpenFiles),
      options_(std::move(options)),
      control_(*this, watch_, options_) {}

void Supervisor::logToConsole() {
  os::logger::setSink([printer = &printer_](std::string line) { printer->err(std::move(line)); });
}

void Supervisor::openControl(const std::string& workspace, const std::string& programFolder) {
  control_.open(workspace, programFolder);
}

void Supervisor::closeControl() { control_.close(); }

Status Supervisor::walkFolder(const std::string& folderPath) {
  // A folder that cannot be entered is not an error: the programs of the
  // current one are started instead.
  bool inFolder = os::changeDirectory(folderPath).has_value();
  ZE_TRY_ASSIGN(auto entries, os::listFolder("."));
  bool anyService =
      std::any_of(entries.begin(), entries.end(), [](const auto& n) { return n.starts_with(servicePrefix); });
  if (!inFolder && !anyService) os::logger::log(noBinHint());
  if (follow_) {
    size_t width = 0;
    for (const auto& name : entries)
      if (name.starts_with(servicePrefix)) width = std::max(width, os::printable(name).size());
    follow_->setNameWidth(width);
  }
  for (const auto& name : entries) {
    if (!name.starts_with(servicePrefix)) continue;
    // A signal that comes amid hundreds of starts is acted on at once.
    handlePendingSignals();
    startProcess(name);
  }
  return {};
}

std::optional<std::chrono::milliseconds> Supervisor::queuedStartIn(const std::string& program) const {
  for (const auto& [due, name] : pendingRestarts_)
    if (name == program)
      return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()),
                      std::chrono::milliseconds(0));
  return std::nullopt;
}

void Supervisor::queueStartNow(const std::string& program) {
  cancelQueuedStarts(program);
  pendingRestarts_.emplace(Clock::now(), program);
}

void Supervisor::cancelQueuedStarts(const std::string& program) {
  std::erase_if(pendingRestarts_, [&](const auto& entry) { return entry.second == program; });
}

void Supervisor::supervise() {
  bool orphansKilled = false;
  while (watch_.active() > 0 || !pendingRestarts_.empty() || control_.holdsRun()) {
    if (stopping() && Clock::now() >= stopDeadline_) {
      watch_.finishNow();
      break;
    }
    endGraceIfDue();
    // With a grace, what the services left behind has it too.
    if (phase_ == Phase::killing && !orphansKilled && watch_.unreaped() == 0) {
      reaper_.killAll(stopDeadline_);
      orphansKilled = true;
      continue;
    }
    watch_.doWork(nextDeadline());
    handlePendingSignals();
    registry_.logLateFailures();
    control_.poll();
    startDueRestarts();
    if (readiness_ && phase_ == Phase::running) probeReadiness();
    if (follow_) {
      follow_->showDuePartialLines(Clock::now());
      follow_->send(Clock::now());
    }
    if (logs_) logs_->send(Clock::now());
    if (auto due = reaper_.scanDue(); due && Clock::now() >= *due && phase_ == Phase::running) reaper_.reapEnded();
  }
  if (stopping() && !orphansKilled) {
    awaitOrphansInGrace();
    reaper_.killAll(stopDeadline_);
  }
}

// The first of everything the loop waits for: the phase's deadline, the
// orphan scan, the live view, the probes, the log files, a restart, the
// control.
std::optional<Clock::time_point> Supervisor::nextDeadline() const {
  std::optional<Clock::time_point> deadline;
  if (phase_ == Phase::gracefulStop) deadline = graceEnd_;
  if (phase_ == Phase::killing) deadline = stopDeadline_;
  deadline = earliest(deadline, reaper_.scanDue());
  if (follow_) deadline = earliest(deadline, follow_->nextDeadline());
  if (readiness_) deadline = earliest(deadline, readiness_->nextDeadline());
  if (proxy_) deadline = earliest(deadline, proxy_->nextDeadline());
  if (logs_) deadline = earliest(deadline, logs_->nextDeadline());
  if (!pendingRestarts_.empty()) deadline = earliest(deadline, pendingRestarts_.begin()->first);
  return earliest(deadline, control_.nextDeadline());
}

// Once every service with a port listens, has ended or is waited for no
// more: how many are ready, then the proxy's routes if the proxy answers.
void Supervisor::probeReadiness() {
  auto now = Clock::now();
  readiness_->probeDue(now);
  if (!routesShown_ && readiness_->settled()) {
    routesShown_ = true;
    os::logger::log(readiness_->platformLine(now));
    auto caddyfile = os::readFile(std::string(caddyfileName), maxCaddyfileSize);
    auto port = caddyfile ? firstRoutePort(*caddyfile) : std::nullopt;
    if (port) proxy_ = std::make_unique<ProxyCheck>(watch_, *port, routeLines(*caddyfile));
  }
  if (proxy_ && proxy_->reportIfKnown(now)) proxy_.reset();
}

// With --grace, once the services are gone, what they left behind has the
// rest of the grace to end by itself; each SIGCHLD ends a wait.
void Supervisor::awaitOrphansInGrace() {
  while (phase_ == Phase::gracefulStop && Clock::now() < graceEnd_ && os::hasChildren()) {
    watch_.doWork(graceEnd_);
    handlePendingSignals();
    reaper_.reapEnded();
  }
}

}  // namespace ze::supervisor

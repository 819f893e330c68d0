// Faults and hostile input, end to end with the built binary: `localrun`
// under load with signals at random moments, services that leave workers
// behind, too few file descriptors, and a forge that misbehaves in every way
// a network peer can.
//
// Processes the tool fails to reap or to kill outlive it. While a test
// adopts orphans (PR_SET_CHILD_SUBREAPER), those become the test's own
// children, zombies included, instead of vanishing into init: so "nothing
// left behind" is checked, not assumed.
#include "fixtures/forge/forge_server.h"
#include "log_messages.h"
#include "tool_runner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace ze::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ze::testing::ForgeCertificate;
using ze::testing::ForgeCertificates;

const std::string received = "Received termination signal. Stopping all processes...";
const std::string allStopped = "All processes stopped.";

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t occurrences(const std::string& text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Neither running nor a zombie: reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct ProcessEntry {
  pid_t PID = 0;
  char State = '?';
};
void PrintTo(const ProcessEntry& p, std::ostream* os) { *os << "PID " << p.PID << " (state " << p.State << ")"; }

// The children of `parent` from /proc, zombies included.
std::vector<ProcessEntry> childrenOf(pid_t parent) {
  std::vector<ProcessEntry> children;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with read(2): a process that ends meanwhile makes it fail (ESRCH),
    // which a stream would throw for.
    int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) continue;
    std::string stat(buffer, static_cast<size_t>(n));
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = '?';
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back({static_cast<pid_t>(std::stol(name)), state});
  }
  return children;
}

// While it lives, orphans below the test become the test's children. Made
// before the tool is started, it goes after the tool has been reaped.
class AdoptedOrphans {
 public:
  AdoptedOrphans() { enabled_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }
  ~AdoptedOrphans() {
    take({});
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  }
  AdoptedOrphans(const AdoptedOrphans&) = delete;
  AdoptedOrphans& operator=(const AdoptedOrphans&) = delete;

  bool enabled() const { return enabled_; }

  // The test's children but `ours`, as found; each is then killed and reaped
  // (they are the test's, so their PIDs cannot have been reused).
  std::vector<ProcessEntry> take(const std::set<pid_t>& ours) {
    std::vector<ProcessEntry> adopted;
    for (const auto& child : childrenOf(::getpid())) {
      if (ours.contains(child.PID)) continue;
      adopted.push_back(child);
      ::kill(child.PID, SIGKILL);
      while (::waitpid(child.PID, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    return adopted;
  }

 private:
  bool enabled_ = false;
};

// A process the test must end whatever the tool did: held through a pidfd,
// so the signal cannot reach a process that took over its PID.
class Stray {
 public:
  explicit Stray(pid_t pid) : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Stray() {
    if (pidfd_ < 0) return;
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    ::close(pidfd_);
  }
  Stray(const Stray&) = delete;
  Stray& operator=(const Stray&) = delete;

 private:
  int pidfd_;
};

std::set<pid_t> readPids(const TempFolder& ws, const std::string& relative) {
  std::set<pid_t> pids;
  for (const auto& line : splitLines(readFile(ws / relative).value_or("")))
    if (!line.empty()) pids.insert(static_cast<pid_t>(std::stol(line)));
  return pids;
}

// What the fault worker services wrote to ../pids: each one's PID by name.
std::map<std::string, pid_t> recordedServices(const TempFolder& ws) {
  std::map<std::string, pid_t> services;
  for (const auto& line : splitLines(readFile(ws / "pids").value_or(""))) {
    std::istringstream fields(line);
    pid_t pid = 0;
    std::string name;
    if (fields >> pid >> name) services[name] = pid;
  }
  return services;
}

// The entries the tool's log says it started, and those it failed to start.
struct StartReport {
  std::set<std::string> Started;
  std::set<std::string> Failed;
  size_t count() const { return Started.size() + Failed.size(); }
};

StartReport startReport(const std::string& err) {
  StartReport report;
  for (const auto& text : messages(err)) {
    if (text.starts_with("Started process: ")) report.Started.insert(text.substr(17));
    if (text.starts_with("Failed to start process: ")) report.Failed.insert(text.substr(25));
  }
  return report;
}

// Binding the port is the test of whether anything still holds it.
bool portIsFree(int port) {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool free = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(sock);
  return free;
}

class LocalrunFaults : public ::testing::Test {
 protected:
  std::string bin() const { return (ws / "bin"); }

  ToolOptions localrun() const { return localrunWith(ws); }

  // Three descriptors per child and some to spare, where the machine allows:
  // the tests that call this are about load, not about running out of
  // descriptors.
  static void allowDescriptorsFor(ToolOptions& options, rlim_t services) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t wanted = 4 * services;
    if (files.rlim_cur < wanted) options.ResourceLimits = {{RLIMIT_NOFILE, std::min(files.rlim_max, wanted)}};
  }

  // `count` services ze-000, ze-001, ... that all run the fault worker.
  void workerServices(int count) const {
    makeFolder(ws / "bin");
    for (int i = 0; i < count; ++i) fs::create_symlink(ZE_E2E_FAULT_WORKER, fmt::format("{}/ze-{:03}", bin(), i));
  }

  TempFolder ws = makeWorkspace();
};

// Load and signals.

enum class Moment { takeover, amidStarts, allStarted, duringStop, ctrlC };

std::string momentName(Moment moment) {
  switch (moment) {
    case Moment::takeover:
      return "as soon as the tool takes the signals over, as it lists bin";
    case Moment::amidStarts:
      return "while the children start";
    case Moment::allStarted:
      return "once every child has started";
    case Moment::duringStop:
      return "while the children start, then the other signal and this one again during the stop pass";
    case Moment::ctrlC:
      return "to the whole process group (as Ctrl-C does) while the children start";
  }
  return "";
}

TEST_F(LocalrunFaults, UnderLoadEveryRoundStopsEveryChildWhenTheSignalComes) {
  constexpr int services = 500;
  constexpr int rounds = 20;
  workerServices(services);
  ToolOptions options = localrun();
  ASSERT_NO_FATAL_FAILURE(allowDescriptorsFor(options, services));

  AdoptedOrphans orphans;
  ASSERT_TRUE(orphans.enabled()) << "cannot become a child subreaper";
  // Set ZE_E2E_SEED to repeat a run.
  const char* seedText = std::getenv("ZE_E2E_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::stoul(seedText)) : std::random_device{}();
  std::mt19937 random(seed);
  auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

  const std::regex allowed(
      R"(Started process: ze-\d{3}|Failed to start process: ze-\d{3}|Killing process with PID \d+|)"
      R"(Failed to kill process with PID \d+: os: process already finished|)"
      R"(Process finished with error: signal: (killed|interrupt))");
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    const Moment moment = static_cast<Moment>(round % 5);
    const int first = moment == Moment::ctrlC || uniform(0, 1) == 0 ? SIGINT : SIGTERM;
    const int second = first == SIGTERM ? SIGINT : SIGTERM;
    const int startsBefore = uniform(1, services - 1);
    const bool afterSomeStarts =
        moment == Moment::amidStarts || moment == Moment::duringStop || moment == Moment::ctrlC;
    SCOPED_TRACE(fmt::format("round {}: SIG{} {}{}, ZE_E2E_SEED={}", round, sigabbrev_np(first), momentName(moment),
                             afterSomeStarts ? fmt::format(", after {} starts", startsBefore) : "", seed));
    writeFile(ws / "pids", "");

    RunningTool tool = startTool(ws, options);
    auto starts = [&] {
      return occurrences(tool.err(), "Started process: ") + occurrences(tool.err(), "Failed to start process: ");
    };
    auto startsReach = [&](size_t count) { return tool.waitUntil([&] { return starts() >= count; }, 30s); };
    auto logged = [&](const std::string& text) {
      return tool.waitUntil([&] { return tool.err().find(text) != std::string::npos; }, 30s);
    };
    switch (moment) {
      case Moment::takeover:
        ASSERT_TRUE(tool.waitUntil([&] { return blocksSignals(tool.pid(), {SIGINT, SIGTERM}); })) << tool.err();
        tool.signal(first);
        break;
      case Moment::amidStarts:
        ASSERT_TRUE(startsReach(static_cast<size_t>(startsBefore))) << tool.err();
        tool.signal(first);
        break;
      case Moment::allStarted:
        ASSERT_TRUE(startsReach(services)) << tool.err();
        tool.signal(first);
        break;
      case Moment::duringStop:
        ASSERT_TRUE(startsReach(static_cast<size_t>(startsBefore))) << tool.err();
        tool.signal(first);
        ASSERT_TRUE(logged(received)) << tool.err();
        tool.signal(second);
        // The tool may be gone by then.
        (void)logged("Killing process with PID");
        tool.signal(first);
        break;
      case Moment::ctrlC:
        ASSERT_TRUE(startsReach(static_cast<size_t>(startsBefore))) << tool.err();
        ::kill(-tool.pid(), SIGINT);
        break;
    }
    ToolExit end = tool.finish(60s);

    EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
    EXPECT_EQ(tool.out(), "");
    std::vector<std::string> texts = messages(tool.err());
    EXPECT_EQ(countOf(texts, received), 1u) << tool.err();
    std::set<std::string> kills;
    size_t started = 0;
    for (const auto& text : texts) {
      EXPECT_TRUE(text == received || std::regex_match(text, allowed)) << "unexpected log line: " << text;
      EXPECT_TRUE(!text.starts_with("Killing") || kills.insert(text).second) << "killed twice: " << text;
      if (text.starts_with("Started")) ++started;
    }
    // A child may start (and be killed) before its start is logged, never
    // the reverse.
    EXPECT_GE(kills.size(), started);
    EXPECT_THAT(awaitEmptyGroup(tool.pid(), tool.pid(), 5s), IsEmpty()) << "children outlived the tool";
    EXPECT_THAT(orphans.take({tool.pid()}), IsEmpty()) << "the tool exited before these (Z: unreaped) were gone";
    for (const auto& [name, pid] : recordedServices(ws)) EXPECT_TRUE(gone(pid)) << name << " survived";
  }
}

// Descendants.

struct WorkerCase {
  std::string Name;
  bool NewSession;  // the worker leaves the tool's process group
};
void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.Name; }

class LocalrunLeftWorker : public LocalrunFaults, public ::testing::WithParamInterface<WorkerCase> {};

TEST_P(LocalrunLeftWorker, IsKilledOnTheStopAndItsPortFreed) {
  writeScript(ws / "bin/ze-svc", fmt::format("'{}' listen ../worker {} &\necho $$ > ../svc.pid\nexec sleep 30",
                                             ZE_E2E_FAULT_WORKER, GetParam().NewSession ? "--new-session" : ""));
  AdoptedOrphans orphans;
  ASSERT_TRUE(orphans.enabled()) << "cannot become a child subreaper";
  RunningTool tool = startTool(ws, localrun());
  std::set<pid_t> service;
  std::string worker;
  ASSERT_TRUE(tool.waitUntil([&] {
    service = readPids(ws, "svc.pid");
    worker = readFile(ws / "worker").value_or("");
    return !service.empty() && !worker.empty();
  })) << tool.err();
  std::istringstream fields(worker);
  pid_t workerPid = 0;
  int port = 0;
  ASSERT_TRUE(fields >> workerPid >> port) << worker;
  Stray cleanup(workerPid);
  ASSERT_FALSE(portIsFree(port)) << "the worker does not hold its port";

  tool.signal(SIGTERM);
  ToolExit end = tool.finish();

  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
  std::vector<std::string> texts = messages(tool.err());
  EXPECT_EQ(countOf(texts, fmt::format("Killing process with PID {}", *service.begin())), 1u) << tool.err();
  EXPECT_EQ(countOf(texts, fmt::format("Killing orphaned process with PID {}", workerPid)), 1u) << tool.err();
  EXPECT_THAT(orphans.take({tool.pid()}), IsEmpty()) << "left behind by the tool (Z: unreaped)";
  EXPECT_TRUE(gone(workerPid)) << "the worker survived";
  EXPECT_TRUE(portIsFree(port)) << "port " << port << " is still held";
}

INSTANTIATE_TEST_SUITE_P(Workers, LocalrunLeftWorker,
                         ::testing::Values(WorkerCase{"InTheToolsGroup", false},
                                           WorkerCase{"InASessionOfItsOwn", true}),
                         [](const auto& info) { return info.param.Name; });

TEST_F(LocalrunFaults, ReapsAWorkerOrphanedWhileItsServiceRunsWhenItEnds) {
  // The subshell that starts the worker ends at once, orphaning it; the
  // worker ends when the test creates bin/release.
  writeScript(ws / "bin/ze-svc",
              "( (while [ ! -e release ]; do sleep 0.01; done) & echo $! > ../orphan.pid )\n"
              "echo $$ > ../svc.pid\n"
              "exec sleep 30");
  RunningTool tool = startTool(ws, localrun());
  std::set<pid_t> orphan;
  ASSERT_TRUE(tool.waitUntil([&] {
    orphan = readPids(ws, "orphan.pid");
    return !orphan.empty() && !readPids(ws, "svc.pid").empty();
  })) << tool.err();
  const pid_t worker = *orphan.begin();
  Stray cleanup(worker);
  // Adopted by the tool, not by init.
  ASSERT_TRUE(tool.waitUntil([&] {
    auto children = childrenOf(tool.pid());
    return std::any_of(children.begin(), children.end(), [&](const ProcessEntry& c) { return c.PID == worker; });
  })) << "the orphan did not become the tool's child";

  writeFile(ws / "bin/release", "");
  EXPECT_TRUE(tool.waitUntil([&] { return gone(worker); })) << "the ended orphan was not reaped";
  EXPECT_FALSE(awaitProcessEnd(tool.pid(), 0ms)) << "the tool ended:\n" << tool.err();
  std::vector<ProcessEntry> zombies;
  for (const auto& child : childrenOf(tool.pid()))
    if (child.State == 'Z') zombies.push_back(child);
  EXPECT_THAT(zombies, IsEmpty());

  tool.signal(SIGTERM);
  ToolExit end = tool.finish();
  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
  EXPECT_THAT(tool.err(), Not(HasSubstr("orphaned process"))) << "nothing was left to kill";
}

// However the tool ends, its services end with it, and their ports are
// free for the next run: SIGKILL, a crash, and the signals the tool leaves
// at their default action, which end it as they end any program.
TEST_F(LocalrunFaults, EveryServiceEndsWithTheToolWhateverEndsIt) {
  struct Case {
    int Signal;
    std::string How;
  };
  const Case cases[] = {{SIGKILL, "SIGKILL"}, {SIGSEGV, "a crash (SIGSEGV)"}, {SIGQUIT, "SIGQUIT"},
                        {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},           {SIGALRM, "SIGALRM"}};
  workerServices(3);
  for (const char* name : {"ze-listen-a", "ze-listen-b"})
    writeScript(ws / fmt::format("bin/{}", name),
                fmt::format("exec '{}' listen ../{}.port", ZE_E2E_FAULT_WORKER, name));
  ToolOptions options = localrun();
  options.ResourceLimits = {{RLIMIT_CORE, 0}};
  AdoptedOrphans orphans;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.How);
    writeFile(ws / "pids", "");
    for (const char* name : {"ze-listen-a", "ze-listen-b"}) (void)fs::remove(ws / fmt::format("{}.port", name));
    RunningTool tool = startTool(ws, options);
    std::map<pid_t, int> listeners;  // PID -> port
    ASSERT_TRUE(tool.waitUntil([&] {
      listeners.clear();
      for (const char* name : {"ze-listen-a", "ze-listen-b"}) {
        std::istringstream fields(readFile(ws / fmt::format("{}.port", name)).value_or(""));
        pid_t pid = 0;
        int port = 0;
        if (fields >> pid >> port) listeners[pid] = port;
      }
      return recordedServices(ws).size() == 3 && listeners.size() == 2;
    })) << tool.err();
    std::vector<pid_t> services;
    for (const auto& [name, pid] : recordedServices(ws)) services.push_back(pid);
    for (const auto& [pid, port] : listeners) {
      services.push_back(pid);
      EXPECT_FALSE(portIsFree(port)) << "port " << port << " is not held";
    }

    tool.signal(c.Signal);
    ToolExit end = tool.finish();
    bool sanitizerTakesIt = false;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's own handler takes SIGSEGV, reports and exits.
    sanitizerTakesIt = c.Signal == SIGSEGV;
#endif
    if (!sanitizerTakesIt) {
      EXPECT_EQ(end.Signal, c.Signal) << end.describe() << "\n" << tool.err();
    }
    for (pid_t pid : services) EXPECT_TRUE(awaitProcessEnd(pid)) << "service " << pid << " outlived the tool";
    for (const auto& [pid, port] : listeners) EXPECT_TRUE(portIsFree(port)) << "port " << port << " is still held";
    (void)orphans.take({tool.pid()});
  }
}

// Too few file descriptors.

struct DescriptorCase {
  std::string Name;
  std::optional<int> LingerMs;  // the services end by themselves after this long; else they wait to be stopped
  // Which starts find descriptors, and what else in the tool still finds
  // one, changes from run to run: several runs meet more of the cases.
  int Rounds;
};
void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.Name; }

class LocalrunOutOfDescriptors : public LocalrunFaults, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(LocalrunOutOfDescriptors, FailsTheStartsThatFindNoneAndRunsTheOthers) {
  // A child costs the tool two pipes and a pidfd: 64 descriptors are not
  // enough for 40 of them.
  constexpr size_t services = 40;
  constexpr rlim_t openFiles = 64;
#ifdef __SANITIZE_ADDRESS__
  // UBSan probes memory through a pipe before it trusts a vptr; without a
  // descriptor for that it reports an invalid vptr and aborts the tool.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  const DescriptorCase& c = GetParam();
  workerServices(services);
  ToolOptions options = localrun();
  options.ResourceLimits = {{RLIMIT_NOFILE, openFiles}};
  if (c.LingerMs) options.Env = {{"ZE_E2E_LINGER_MS", std::to_string(*c.LingerMs)}};
  AdoptedOrphans orphans;

  for (int round = 0; round < c.Rounds && !HasFailure(); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    writeFile(ws / "pids", "");
    RunningTool tool = startTool(ws, options);
    StartReport report;
    ASSERT_TRUE(tool.waitUntil([&] { return (report = startReport(tool.err())).count() == services; })) << tool.err();
    const auto& [started, failed] = report;
    std::set<std::string> all = started;
    all.insert(failed.begin(), failed.end());
    EXPECT_EQ(all.size(), services) << "a service was reported twice:\n" << tool.err();
    EXPECT_FALSE(started.empty()) << tool.err();

    ToolExit end;
    std::map<std::string, pid_t> ran;
    if (c.LingerMs) {
      // Ends by itself once the last child has.
      end = tool.finish();
      ran = recordedServices(ws);
    } else {
      EXPECT_FALSE(failed.empty()) << "every start found its descriptors:\n" << tool.err();
      // Every started child runs.
      EXPECT_TRUE(tool.waitUntil([&] {
        ran = recordedServices(ws);
        return std::all_of(started.begin(), started.end(), [&](const std::string& name) { return ran.contains(name); });
      })) << tool.err();
      // A start can fail after the program was executed (the pidfd is the
      // last descriptor it takes); such a child is killed and reaped before
      // the failure is logged.
      for (const auto& name : failed) {
        EXPECT_TRUE(!ran.contains(name) || gone(ran[name])) << name << " failed to start, but runs";
      }
      tool.signal(SIGTERM);
      end = tool.finish();
    }

    EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
    std::vector<std::string> texts = messages(tool.err());
    if (c.LingerMs) {
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts.back(), allStopped) << tool.err();
      for (const auto& name : started)
        EXPECT_EQ(countOf(texts, "Process finished successfully: " + name), 1u) << name << "\n" << tool.err();
    } else {
      std::set<pid_t> killed;
      const std::regex killing(R"(Killing process with PID (\d+))");
      for (const auto& text : texts) {
        std::smatch match;
        if (std::regex_match(text, match, killing)) killed.insert(std::stoi(match[1]));
      }
      std::set<pid_t> startedPids;
      for (const auto& name : started) startedPids.insert(ran[name]);
      EXPECT_EQ(killed, startedPids) << tool.err();
    }
    const std::regex allowed(
        R"(Started process: ze-\d{3}|Failed to start process: ze-\d{3}|Process finished successfully: ze-\d{3}|)"
        R"(Killing process with PID \d+|Failed to kill process with PID \d+: os: process already finished|)"
        R"(Process finished with error: signal: killed|All processes stopped\.)");
    for (const auto& text : texts) {
      EXPECT_TRUE(text == received || std::regex_match(text, allowed)) << "unexpected log line: " << text;
    }
    EXPECT_THAT(awaitEmptyGroup(tool.pid(), tool.pid(), 5s), IsEmpty());
    EXPECT_THAT(orphans.take({tool.pid()}), IsEmpty()) << "left behind by the tool (Z: unreaped)";
    for (const auto& [name, pid] : ran) EXPECT_TRUE(gone(pid)) << name << " survived";
  }
}

INSTANTIATE_TEST_SUITE_P(Services, LocalrunOutOfDescriptors,
                         ::testing::Values(DescriptorCase{"StoppedBySignal", std::nullopt, 5},
                                           DescriptorCase{"EndingByThemselves", 100, 20}),
                         [](const auto& info) { return info.param.Name; });

// The stop, and what the tool meets around it.

// A helper for the tests below: the services' scripts, and each service's
// PID once it has written it to ../NAME.pid.
class LocalrunUnderStress : public LocalrunFaults {
 protected:
  void service(const std::string& name, const std::string& body) const { writeScript(ws / ("bin/" + name), body); }
  std::optional<pid_t> recordedPid(const std::string& name) const {
    auto pids = readPids(ws, name + ".pid");
    if (pids.empty()) return std::nullopt;
    return *pids.begin();
  }
  static bool logged(const RunningTool& tool, const std::string& text) {
    return countOf(messages(tool.err()), text) > 0;
  }
};

// What `seq 1 last` prints.
std::string seqText(int last) {
  std::string text;
  text.reserve(static_cast<size_t>(last) * 8);
  for (int i = 1; i <= last; ++i) fmt::format_to(std::back_inserter(text), "{}\n", i);
  return text;
}

enum class Destination { pipe, file };
void PrintTo(Destination d, std::ostream* os) { *os << (d == Destination::pipe ? "Pipe" : "File"); }

class LocalrunOutputOnStop : public LocalrunUnderStress, public ::testing::WithParamInterface<Destination> {};

TEST_P(LocalrunOutputOnStop, EveryByteOfAKilledServiceReachesStdout) {
  constexpr int lines = 6'400'000;  // 50,088,896 bytes
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Each round copies the 50 MB through the instrumented tool: a few suffice
  // there, the plain build makes the twenty.
  constexpr int rounds = 3;
#else
  constexpr int rounds = 20;
#endif
  service("ze-big", fmt::format("seq 1 {}\necho $$ > ../ze-big.pid\nexec sleep 30", lines));
  const std::string expected = seqText(lines);
  ToolOptions options = localrun();
  if (GetParam() == Destination::file) options.StdoutFile = ws / "stdout.txt";

  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    fs::remove(ws / "ze-big.pid");
    RunningTool tool = startTool(ws, options);
    std::optional<pid_t> pid;
    ASSERT_TRUE(tool.waitUntil([&] { return (pid = recordedPid("ze-big")).has_value(); }, 60s)) << tool.err();
    tool.signal(SIGTERM);
    ToolExit end = tool.finish(60s);

    EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
    EXPECT_THAT(messages(tool.err()),
                ElementsAre("Started process: ze-big", received, fmt::format("Killing process with PID {}", *pid),
                            "Process finished with error: signal: killed"));
    std::string printed = GetParam() == Destination::file ? readFile(ws / "stdout.txt").value_or("") : tool.out();
    EXPECT_EQ(printed.size(), expected.size());
    EXPECT_TRUE(printed == expected) << "the output differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Destinations, LocalrunOutputOnStop, ::testing::Values(Destination::pipe, Destination::file),
                         [](const auto& info) { return info.param == Destination::pipe ? "Pipe" : "File"; });

// `ze-local localrun | head -1`: the reader of stdout goes away.
TEST_F(LocalrunUnderStress, GoesOnSupervisingWhenStdoutsReaderIsGone) {
  service("ze-a", "echo a");
  service("ze-b", "while [ ! -e release ]; do sleep 0.01; done\necho b");
  service("ze-c", "while [ ! -e release ]; do sleep 0.01; done\nsleep 0.2\necho c");
  service("ze-d", "echo $$ > ../ze-d.pid\nexec sleep 30");
  RunningTool tool = startTool(ws, localrun());
  std::optional<pid_t> d;
  ASSERT_TRUE(tool.waitUntil([&] { return tool.out() == "a\n" && (d = recordedPid("ze-d")); })) << tool.err();

  tool.closeStdout();
  writeFile(ws / "bin/release", "");
  ASSERT_TRUE(tool.waitUntil([&] { return logged(tool, "Process finished successfully: ze-c"); })) << tool.err();
  tool.signal(SIGTERM);
  ToolExit end = tool.finish();

  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
  std::vector<std::string> failures;
  for (const auto& text : messages(tool.err()))
    if (text.starts_with("Failed to print")) failures.push_back(text);
  // Logged once, for the first output that found no reader.
  EXPECT_THAT(failures, ElementsAre(HasSubstr("Failed to print the output of ze-b: "))) << tool.err();
  EXPECT_EQ(countOf(messages(tool.err()), fmt::format("Killing process with PID {}", *d)), 1u) << tool.err();
  EXPECT_TRUE(awaitProcessEnd(*d, 2s)) << "ze-d survived";
}

// Started with some of its standard descriptors closed (`>&-`).
struct ClosedCase {
  std::string Name;
  std::vector<int> Closed;
};
void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.Name; }

class LocalrunClosedDescriptors : public LocalrunUnderStress, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(LocalrunClosedDescriptors, NeitherOutputNorSignalsGoAstray) {
  const ClosedCase& c = GetParam();
  // Eight bytes: what an eventfd that took the place of stdout would count.
  service("ze-a", "printf 12345678\necho $$ > ../ze-a.pid");
  service("ze-b", "echo $$ > ../ze-b.pid\nexec sleep 30");
  ToolOptions options = localrun();
  options.ClosedDescriptors = c.Closed;
  RunningTool tool = startTool(ws, options);
  std::optional<pid_t> a;
  std::optional<pid_t> b;
  ASSERT_TRUE(tool.waitUntil([&] {
    a = recordedPid("ze-a");
    b = recordedPid("ze-b");
    return a && b && gone(*a);
  })) << tool.err();
  bool stdoutOpen = std::find(c.Closed.begin(), c.Closed.end(), STDOUT_FILENO) == c.Closed.end();
  bool stderrOpen = std::find(c.Closed.begin(), c.Closed.end(), STDERR_FILENO) == c.Closed.end();
  // ze-a's output reaches standard output, not a descriptor that took its place.
  if (stdoutOpen) {
    EXPECT_TRUE(tool.waitUntil([&] { return tool.out() == "12345678"; })) << tool.out();
  }
  if (stderrOpen) {
    ASSERT_TRUE(tool.waitUntil([&] { return logged(tool, "Process finished successfully: ze-a"); })) << tool.err();
  }

  tool.signal(SIGTERM);
  ToolExit end = tool.finish();

  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
  EXPECT_TRUE(awaitProcessEnd(*b, 2s)) << "ze-b survived the stop";
  if (stderrOpen) {
    std::vector<std::string> texts = messages(tool.err());
    EXPECT_EQ(countOf(texts, received), 1u) << tool.err();
    EXPECT_EQ(countOf(texts, fmt::format("Killing process with PID {}", *b)), 1u) << tool.err();
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, LocalrunClosedDescriptors,
                         ::testing::Values(ClosedCase{"Stdin", {STDIN_FILENO}}, ClosedCase{"Stdout", {STDOUT_FILENO}},
                                           ClosedCase{"All", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}}),
                         [](const auto& info) { return info.param.Name; });

TEST_F(LocalrunUnderStress, AStdoutNobodyReadsHoldsUpNeitherTheOtherChildrenNorTheStop) {
  service("ze-a", "head -c 1048576 /dev/zero");
  // Writes more than its pipe holds once ze-a's output waits for stdout.
  service("ze-b",
          "while [ ! -e go ]; do sleep 0.01; done\nhead -c 2097152 /dev/zero\necho $$ > ../ze-b.pid\nexec sleep 30");
  RunningTool tool = startTool(ws, localrun());
  tool.hold(true, false);
  ASSERT_TRUE(tool.waitUntil([&] { return logged(tool, "Process finished successfully: ze-a"); })) << tool.err();
  writeFile(ws / "bin/go", "");
  std::optional<pid_t> b;
  ASSERT_TRUE(tool.waitUntil([&] { return (b = recordedPid("ze-b")).has_value(); })) << "ze-b was not drained\n"
                                                                                     << tool.err();

  tool.signal(SIGTERM);
  EXPECT_TRUE(tool.waitUntil([&] { return logged(tool, fmt::format("Killing process with PID {}", *b)); }))
      << tool.err();
  EXPECT_TRUE(awaitProcessEnd(*b, 2s)) << "ze-b survived the stop";
  // The tool gives up on a reader that takes nothing, and ends.
  EXPECT_TRUE(awaitProcessEnd(tool.pid(), 20s)) << "the tool waits for its reader\n" << tool.err();
  ToolExit end = tool.finish();
  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
}

TEST_F(LocalrunUnderStress, AFullStderrHoldsUpNeitherTheStartsNorTheStop) {
  constexpr size_t services = 200;
  workerServices(static_cast<int>(services));
  ToolOptions options = localrun();
  // A page: the log of the starts does not fit.
  options.PipeSize = 4096;
  RunningTool tool = startTool(ws, options);
  tool.hold(false, true);
  std::map<std::string, pid_t> ran;
  ASSERT_TRUE(tool.waitUntil([&] { return (ran = recordedServices(ws)).size() == services; }, 30s))
      << ran.size() << " of " << services << " started";

  tool.signal(SIGTERM);
  for (const auto& [name, pid] : ran) EXPECT_TRUE(awaitProcessEnd(pid, 10s)) << name << " survived the stop";
  ToolExit end = tool.finish(30s);

  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  std::vector<std::string> texts = messages(tool.err());
  EXPECT_EQ(countOf(texts, received), 1u);
  size_t kills = 0;
  for (const auto& text : texts) kills += text.starts_with("Killing process with PID ");
  EXPECT_EQ(kills, services);
}

// Limits.

// Reads "Max open files  SOFT  HARD  files" from /proc/PID/limits.
std::optional<std::pair<std::string, std::string>> openFilesLimits(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft;
    std::string hard;
    if (fields >> soft >> hard) return std::pair{soft, hard};
  }
  return std::nullopt;
}

TEST_F(LocalrunUnderStress, RaisesItsDescriptorLimitAndGivesTheChildrenTheirs) {
  constexpr size_t services = 600;
  constexpr rlim_t soft = 1024;
  constexpr rlim_t hard = 20000;
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max < hard && ::geteuid() != 0) GTEST_SKIP() << "the hard limit on open files here is below " << hard;
  workerServices(static_cast<int>(services));
  ToolOptions options = localrun();
  options.ResourceLimits = {{RLIMIT_NOFILE, soft, hard}};
  AdoptedOrphans orphans;
  RunningTool tool = startTool(ws, options);
  std::map<std::string, pid_t> ran;
  EXPECT_TRUE(tool.waitUntil([&] { return (ran = recordedServices(ws)).size() == services; }, 30s))
      << ran.size() << " of " << services << " started\n"
      << tool.err();
  for (const auto& [name, pid] : ran) {
    EXPECT_EQ(openFilesLimits(pid), std::pair(std::to_string(soft), std::to_string(hard))) << name;
    if (HasFailure()) break;
  }

  tool.signal(SIGTERM);
  ToolExit end = tool.finish(30s);
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  EXPECT_EQ(occurrences(tool.err(), "Started process: "), services);
  EXPECT_EQ(occurrences(tool.err(), "Failed to start process: "), 0u);
  EXPECT_THAT(orphans.take({tool.pid()}), IsEmpty());
  for (const auto& [name, pid] : ran) EXPECT_TRUE(gone(pid)) << name << " survived";
}

// A uid no other process on the machine uses, so that the process limit
// counts the tool's own processes only.
uid_t userOfItsOwn() { return static_cast<uid_t>(200000 + ::getpid() % 50000); }

TEST_F(LocalrunUnderStress, StartsBeyondTheProcessLimitFailAndTheRestRunsAndStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the tool as a user of its own takes root";
  constexpr size_t services = 100;
  workerServices(static_cast<int>(services));
  const uid_t user = userOfItsOwn();
  for (const auto& entry : fs::recursive_directory_iterator(ws.path()))
    ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
  ASSERT_EQ(::chown(ws.path().c_str(), user, user), 0);
  ToolOptions options = localrun();
  options.User = user;
  options.ResourceLimits = {{RLIMIT_NPROC, 60}};
  AdoptedOrphans orphans;

  RunningTool tool = startTool(ws, options);
  StartReport report;
  ASSERT_TRUE(tool.waitUntil([&] { return (report = startReport(tool.err())).count() == services; })) << tool.err();
  const auto& [started, failed] = report;
  EXPECT_FALSE(started.empty()) << tool.err();
  EXPECT_FALSE(failed.empty()) << "every start found a process slot\n" << tool.err();
  std::map<std::string, pid_t> ran;
  EXPECT_TRUE(tool.waitUntil([&] {
    ran = recordedServices(ws);
    return std::all_of(started.begin(), started.end(), [&](const std::string& name) { return ran.contains(name); });
  })) << tool.err();

  tool.signal(SIGTERM);
  ToolExit end = tool.finish();

  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
  std::set<pid_t> killed;
  const std::regex killing(R"(Killing process with PID (\d+))");
  for (const auto& text : messages(tool.err())) {
    std::smatch match;
    if (std::regex_match(text, match, killing)) killed.insert(std::stoi(match[1]));
  }
  std::set<pid_t> startedPids;
  for (const auto& name : started) startedPids.insert(ran[name]);
  EXPECT_EQ(killed, startedPids) << tool.err();
  EXPECT_THAT(awaitEmptyGroup(tool.pid(), tool.pid(), 5s), IsEmpty());
  EXPECT_THAT(orphans.take({tool.pid()}), IsEmpty());
}

// Signals at awkward moments.

TEST_F(LocalrunUnderStress, ASignalAmidTheStartsEndsTheLaunch) {
  constexpr size_t services = 1000;
  workerServices(static_cast<int>(services));
  ToolOptions options = localrun();
  ASSERT_NO_FATAL_FAILURE(allowDescriptorsFor(options, services));
  AdoptedOrphans orphans;
  RunningTool tool = startTool(ws, options);
  ASSERT_TRUE(tool.waitUntil([&] { return occurrences(tool.err(), "Started process: ") >= 20; }, 30s)) << tool.err();

  tool.signal(SIGINT);
  ToolExit end = tool.finish(60s);

  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  size_t started = occurrences(tool.err(), "Started process: ");
  size_t failed = occurrences(tool.err(), "Failed to start process: ");
  EXPECT_EQ(started + failed, services);
  // Acted on within a start or two of its arrival, not after the last start.
  EXPECT_LT(started, services / 2) << "the launch went on after the signal";
  EXPECT_EQ(occurrences(tool.err(), "Killing process with PID "), started);
  EXPECT_THAT(awaitEmptyGroup(tool.pid(), tool.pid(), 5s), IsEmpty());
  EXPECT_THAT(orphans.take({tool.pid()}), IsEmpty());
}

TEST_F(LocalrunUnderStress, ASignalAfterEveryChildIsDoneMakesNoStopPass) {
  service("ze-x", "head -c 1048576 /dev/zero | tr '\\0' x");
  RunningTool tool = startTool(ws, localrun());
  // The output waits for stdout, so the tool has not returned yet.
  tool.hold(true, false);
  // Once the loop is over: only the console is waited for.
  ASSERT_TRUE(tool.waitUntil([&] { return logged(tool, allStopped); })) << tool.err();
  tool.signal(SIGTERM);
  // Taken while the output still waits, not after it was released.
  ASSERT_TRUE(tool.waitUntil([&] { return !signalPending(tool.pid(), SIGTERM); })) << tool.err();
  ToolExit end = tool.finish();

  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
  EXPECT_THAT(messages(tool.err()),
              ElementsAre("Started process: ze-x", "Process finished successfully: ze-x", allStopped));
  EXPECT_EQ(tool.out(), std::string(1048576, 'x'));
}

TEST_F(LocalrunUnderStress, ACtrlCStillStopsTheRunAfterTheSignalWaitFailed) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan probes memory through a pipe before it trusts a vptr; without a
  // descriptor for that it reports an invalid vptr and aborts the tool.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  service("ze-a", "echo $$ > ../ze-a.pid\nwhile [ ! -e release ]; do sleep 0.01; done");
  service("ze-b", "echo $$ > ../ze-b.pid\nexec sleep 30");
  RunningTool tool = startTool(ws, localrun());
  std::optional<pid_t> b;
  ASSERT_TRUE(tool.waitUntil([&] {
    return recordedPid("ze-a") && (b = recordedPid("ze-b")) && logged(tool, "Started process: ze-a") &&
           logged(tool, "Started process: ze-b");
  })) << tool.err();
  // With a limit of one open file, a poll over two descriptors fails.
  rlimit files{};
  ASSERT_EQ(::prlimit(tool.pid(), RLIMIT_NOFILE, nullptr, &files), 0);
  files.rlim_cur = 1;
  ASSERT_EQ(::prlimit(tool.pid(), RLIMIT_NOFILE, &files, nullptr), 0);
  // ze-a's end wakes the tool's wait for signals.
  writeFile(ws / "bin/release", "");
  ASSERT_TRUE(tool.waitUntil([&] { return logged(tool, "Process finished successfully: ze-a"); })) << tool.err();
  std::this_thread::sleep_for(100ms);

  tool.signal(SIGINT);
  ToolExit end = tool.finish();

  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
  EXPECT_TRUE(logged(tool, received)) << tool.err();
  EXPECT_TRUE(logged(tool, fmt::format("Killing process with PID {}", *b))) << tool.err();
  EXPECT_TRUE(awaitProcessEnd(*b, 2s)) << "ze-b survived";
}

// Descendants, and processes that are not.

struct InheritedCase {
  std::string Name;
  bool Stopped;  // the run is stopped by a signal; else its service ends by itself
};
void PrintTo(const InheritedCase& c, std::ostream* os) { *os << c.Name; }

class LocalrunInheritedChild : public LocalrunUnderStress, public ::testing::WithParamInterface<InheritedCase> {};

// `sleep 123 & exec ze-local localrun`: the sleep is the tool's child, but
// not a descendant of any service.
TEST_P(LocalrunInheritedChild, IsLeftAlone) {
  service("ze-a", GetParam().Stopped ? "echo $$ > ../ze-a.pid\nexec sleep 30" : "echo $$ > ../ze-a.pid");
  RunningTool tool = startCommand(
      ws,
      {"/bin/sh", "-c",
       fmt::format("sleep 123 >/dev/null 2>&1 & echo $! > inherited.pid; exec '{}' localrun", toolBinary())},
      "", bin() + ":/usr/bin:/bin");
  std::set<pid_t> inherited;
  ASSERT_TRUE(tool.waitUntil([&] { return !(inherited = readPids(ws, "inherited.pid")).empty(); })) << tool.err();
  const pid_t sleeper = *inherited.begin();
  Stray cleanup(sleeper);
  if (GetParam().Stopped) {
    ASSERT_TRUE(tool.waitUntil([&] { return logged(tool, "Started process: ze-a") && recordedPid("ze-a"); }))
        << tool.err();
    tool.signal(SIGTERM);
  }
  ToolExit end = tool.finish();

  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
  EXPECT_THAT(tool.err(), Not(HasSubstr("orphaned process"))) << "nothing was left to kill";
  EXPECT_FALSE(awaitProcessEnd(sleeper, 0ms)) << "the inherited process was ended";
}

INSTANTIATE_TEST_SUITE_P(Ends, LocalrunInheritedChild,
                         ::testing::Values(InheritedCase{"Stopped", true}, InheritedCase{"EndingByItself", false}),
                         [](const auto& info) { return info.param.Name; });

TEST_F(LocalrunUnderStress, StopsAForkAndExitChainOnTheStop) {
  service("ze-svc", fmt::format("'{}' chain ../chain.pid >/dev/null 2>&1 &\necho $$ > ../ze-svc.pid\nexec sleep 30",
                                ZE_E2E_FAULT_WORKER));
  AdoptedOrphans orphans;
  ASSERT_TRUE(orphans.enabled()) << "cannot become a child subreaper";
  RunningTool tool = startTool(ws, localrun());
  ASSERT_TRUE(tool.waitUntil([&] { return recordedPid("chain") && recordedPid("ze-svc"); })) << tool.err();
  // Many links later.
  std::this_thread::sleep_for(300ms);

  tool.signal(SIGTERM);
  ToolExit end = tool.finish();

  EXPECT_TRUE(end.exitedWith(0)) << end.describe() << "\n" << tool.err();
  EXPECT_THAT(tool.err(), HasSubstr("Killing orphaned process with PID "));
  EXPECT_THAT(awaitEmptyGroup(tool.pid(), tool.pid(), 2s), IsEmpty()) << "links of the chain outlived the tool";
  EXPECT_THAT(orphans.take({tool.pid()}), IsEmpty()) << "left behind by the tool (Z: unreaped)";
}

TEST_F(LocalrunUnderStress, KillsWhatTheServicesLeftRunningWhenTheyAllEnd) {
  // The worker does not hold the service's output, so the run can end.
  service("ze-svc", "sleep 30 >/dev/null 2>&1 &\necho $! > ../worker.pid\necho early");
  AdoptedOrphans orphans;
  ASSERT_TRUE(orphans.enabled()) << "cannot become a child subreaper";
  ToolResult result = runTool(ws, localrun());
  std::optional<pid_t> worker = recordedPid("worker");
  ASSERT_TRUE(worker) << result.Err;
  Stray cleanup(*worker);

  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(messages(result.Err),
              ElementsAre("Started process: ze-svc", "Process finished successfully: ze-svc",
                          fmt::format("Killing orphaned process with PID {}", *worker), allStopped));
  EXPECT_EQ(result.Out, "early\n");
  EXPECT_TRUE(gone(*worker)) << "the worker outlived the tool";
  EXPECT_THAT(orphans.take({}), IsEmpty()) << "left behind by the tool (Z: unreaped)";
}

// A misbehaving forge under `localbuild`.

// Everything under `root` but the `skipped` subtrees: each entry's type and
// mode, a file's size, modification time and content, a link's target.
std::map<std::string, std::string> snapshot(const std::string& root, const std::set<std::string>& skipped) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = fs::relative(it->path(), root).string();
    if (skipped.contains(relative)) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      entries[relative] = "vanished";
      continue;
    }
    std::string what = fmt::format("mode {:o}", st.st_mode);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      what += fmt::format(" size {} mtime {}.{:09} content {:x}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                          std::hash<std::string>{}(content));
    } else if (S_ISLNK(st.st_mode)) {
      what += " -> " + fs::read_symlink(it->path()).string();
    }
    entries[relative] = what;
  }
  return entries;
}

class LocalbuildForgeFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::sharedCertificates().Error, "");
    // What the tool must leave alone: its config, whatever else the
    // workspace holds, names close to src and bin, and its TMPDIR.
    writeFile(ws_ / "work/notes.txt", "mine\n");
    writeFile(ws_ / "work/srcs/keep.go", "package keep\n");
    writeFile(ws_ / "work/bin.old/ze-old", "#!/bin/sh\n", 0755);
    writeFile(ws_ / "work/src/earlier/file", "from an earlier build\n");
    writeFile(ws_ / "work/bin/earlier", "from an earlier build\n");
    makeFolder(ws_ / "tmp");
  }

  void TearDown() override { EXPECT_EQ(forge_.stop(), ""); }

  void startForge(const std::string& listing, const std::vector<std::string>& flags,
                  ForgeCertificate certificate = ForgeCertificate::matchingHost) {
    ASSERT_EQ(forge_.start(certs(), forgeDir_.path(), listing, flags, certificate), "");
    writeFile(ws_ / "home/.ze-local.yaml", fmt::format("server: {}\n", forge_.server()));
  }

  std::string listingURL() const { return fmt::format("https://{}/api/v1/users/core/repos", forge_.server()); }

  ToolOptions localbuild() const {
    ToolOptions options;
    options.Args = {"localbuild"};
    options.CWD = "work";
    options.Path = ZE_TEST_SOURCE_DIR "/fixtures/platform/stand-ins:/usr/local/bin:/usr/bin:/bin";
    options.Env = {certs().trustVariable(),
                   {"TMPDIR", ws_ / "tmp"},
                   // Loopback only, whatever proxy the machine has.
                   {"no_proxy", "*"},
                   {"NO_PROXY", "*"}};
    return options;
  }

  std::map<std::string, std::string> outsideSrcAndBin() const { return snapshot(ws_.path(), {"work/src", "work/bin"}); }

  // The lines every run that reaches the forge starts with.
  static std::vector<std::string> opening() {
    return {"localbuild called", "Repository deleted successfully", "Binaries deleted successfully"};
  }

  static const ForgeCertificates& certs() { return testing::sharedCertificates().Files; }

  TempFolder ws_ = makeWorkspace();
  TempFolder forgeDir_;
  testing::ForgeServer forge_;
};

// One answer: a listing the forge serves, misshapen by its flags.
const std::string twoRepositories = R"([{"id": 1, "name": "ze-lib-one", "clone_url": "file:///nonexistent/one.git"}, )"
                                    R"({"id": 2, "name": "ze-lib-two", "clone_url": "file:///nonexistent/two.git"}])";

struct ForgeCase {
  std::string Name;
  std::vector<std::string> Flags;
  ForgeCertificate Certificate;
  // The last line of the run, "{url}" standing for the listing's address,
  // "{port}" for the forge's port and "{plainport}" for its plain-http
  // server's; empty for a sound result (the listing's names announced,
  // nothing cloned).
  std::string Error;
  std::vector<std::pair<std::string, std::string>> Env = {};  // on top of localbuild()'s
  std::string Listing = {};                                   // twoRepositories when empty
};
void PrintTo(const ForgeCase& c, std::ostream* os) { *os << c.Name; }

class LocalbuildForgeAnswer : public LocalbuildForgeFaults, public ::testing::WithParamInterface<ForgeCase> {};

constexpr auto hugeBuildDeadline = 120s;

TEST_P(LocalbuildForgeAnswer, GivesOneErrorLineOrASoundResultAndTouchesOnlySrcAndBin) {
  const ForgeCase& c = GetParam();
  startForge(c.Listing.empty() ? twoRepositories : c.Listing, c.Flags, c.Certificate);
  auto before = outsideSrcAndBin();
  const int plainPort = forge_.plainPort();
  ToolOptions options = localbuild();
  options.Env.insert(options.Env.end(), c.Env.begin(), c.Env.end());

  ToolResult result = runTool(ws_, options, hugeBuildDeadline);

  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  // Standard error adds only the end summary of a run that got its list,
  // and hint lines after a failed listing.
  std::string err = result.Err;
  size_t summary = err.find("Summary:\n");
  EXPECT_EQ(summary != std::string::npos, c.Error.empty()) << err;
  if (summary != std::string::npos) err.resize(summary);
  std::vector<std::string> errLines = splitLines(err);
  std::erase_if(errLines, [](const std::string& line) { return line.starts_with("hint: "); });
  EXPECT_THAT(errLines, ElementsAre(fmt::format("Using config file: {}", ws_ / "home/.ze-local.yaml")));
  std::vector<std::string> expected = opening();
  if (c.Error.empty()) {
    for (const char* pass : {"Repository : ", "Repository: "})
      for (const char* name : {"ze-lib-one", "ze-lib-two"}) expected.push_back(pass + std::string(name));
  } else {
    std::string error = c.Error;
    const std::pair<std::string, std::string> placeholders[] = {
        {"{url}", listingURL()}, {"{port}", std::to_string(forge_.port())}, {"{plainport}", std::to_string(plainPort)}};
    for (const auto& [placeholder, value] : placeholders)
      for (size_t at = error.find(placeholder); at != std::string::npos; at = error.find(placeholder, at))
        error.replace(at, placeholder.size(), value);
    expected.push_back(error);
  }
  EXPECT_THAT(splitLines(result.Out), ElementsAreArray(expected)) << result.Out;
  EXPECT_EQ(outsideSrcAndBin(), before);
  EXPECT_TRUE(fs::is_empty(ws_ / "work/src"));
  if (c.Error.empty())
    EXPECT_TRUE(entryExists(ws_ / "work/bin/Caddyfile"));
  else
    EXPECT_TRUE(fs::is_empty(ws_ / "work/bin"));
  // Nothing went out in plaintext.
  EXPECT_EQ(forge_.stop(), "");
  for (const std::string& request : forge_.requests()) EXPECT_THAT(request, HasSubstr("\tscheme=https")) << request;
}

// The listing's size, for what a cut-off transfer leaves unread.
const std::string listingSize = std::to_string(twoRepositories.size());
const std::string hundredMegabytes = std::to_string(100 * 1000 * 1000);
// Past the bound on a page's decoded body, in a gzip answer of about 260 KB.
const std::string overDecodedBound = std::to_string((256 << 20) + 1);
// An ignored key holds a number beyond a double's range.
const std::string outOfRangeIgnored =
    R"([{"id": 1, "size": 1e400, "name": "ze-lib-one", "clone_url": "file:///nonexistent/one.git"}, )"
    R"({"id": 2, "stars": [-1e999], "name": "ze-lib-two", "clone_url": "file:///nonexistent/two.git"}])";

INSTANTIATE_TEST_SUITE_P(
    Answers, LocalbuildForgeAnswer,
    ::testing::Values(
        // Complete as HTTP, cut off as JSON.
        ForgeCase{"CutOffMidArray",
                  {"--cut-body", "60"},
                  ForgeCertificate::matchingHost,
                  "Error: unexpected end of JSON input"},
        ForgeCase{"ConnectionClosedMidArray",
                  {"--cut-body", "60", "--cut-how", "close"},
                  ForgeCertificate::matchingHost,
                  "Error: Get \"{url}\": transfer closed with " + std::to_string(twoRepositories.size() - 60) +
                      " bytes remaining to read"},
        ForgeCase{"ChunksEndMidArray",
                  {"--cut-body", "60", "--cut-how", "chunked"},
                  ForgeCertificate::matchingHost,
                  "Error: Get \"{url}\": transfer closed with outstanding read data remaining"},
        // Held in memory whole, as any answer is.
        ForgeCase{"HundredMegabytes", {"--padding", hundredMegabytes}, ForgeCertificate::matchingHost, ""},
        ForgeCase{"HundredMegabytesCutOffMidArray",
                  {"--padding", hundredMegabytes, "--cut-body", hundredMegabytes},
                  ForgeCertificate::matchingHost,
                  "Error: unexpected end of JSON input"},
        ForgeCase{"CertificateForAnotherHost",
                  {},
                  ForgeCertificate::wrongHost,
                  "Error: Get \"{url}\": SSL: no alternative certificate subject name matches target host name "
                  "'127.0.0.1'"},
        ForgeCase{"ExpiredCertificate",
                  {},
                  ForgeCertificate::expired,
                  "Error: Get \"{url}\": SSL certificate problem: certificate has expired"},
        ForgeCase{"RedirectLoop",
                  {"--redirects", "1000000"},
                  ForgeCertificate::matchingHost,
                  "Error: Get \"{url}\": stopped after 10 redirects"},
        ForgeCase{"GzipBombPastTheBound",
                  {"--gzip-bomb", overDecodedBound},
                  ForgeCertificate::matchingHost,
                  "Error: Get \"{url}\": the answer is larger than 256 MiB"},
        ForgeCase{"NeverAnswersPastTheLowSpeedTime",
                  {"--never-answer"},
                  ForgeCertificate::matchingHost,
                  "Error: Get \"{url}\": operation too slow. Less than 1 bytes/sec transferred the last 1 seconds",
                  {{"ZE_LOCAL_LOW_SPEED_TIME", "1"}}},
        ForgeCase{"RedirectToPlainHttp",
                  {"--redirect-to-plain"},
                  ForgeCertificate::matchingHost,
                  "Error: Get \"{url}\": redirect to \"http://127.0.0.1:{plainport}/api/v1/users/core/repos?page=1\" "
                  "refused: only https is followed"},
        ForgeCase{"NextPageOnAnotherOrigin",
                  {"--page-size", "1", "--next-link", "foreign"},
                  ForgeCertificate::matchingHost,
                  "Error: failed to retrieve repositories: next page "
                  "\"https://localhost:{port}/api/v1/users/core/repos?page=2\" is on https://localhost:{port}, not on "
                  "https://127.0.0.1:{port}"},
        ForgeCase{"OutOfRangeNumbersInIgnoredKeys", {}, ForgeCertificate::matchingHost, "", {}, outOfRangeIgnored}),
    [](const auto& info) { return info.param.Name; });

// Names that are not UTF-8 are read with U+FFFD in place of each bad byte;
// the result is no usable folder name, so they are announced and skipped,
// while the rest of the listing is built.
TEST_F(LocalbuildForgeFaults, NamesThatAreNotUtf8AreAnnouncedAndSkipped) {
  if (std::system("command -v git >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  std::string cmd = fmt::format("'{}/fixtures/platform/make-repo.sh' '{}' ze-web web", ZE_TEST_SOURCE_DIR, ws_ / "git");
  FILE* made = ::popen(cmd.c_str(), "r");
  ASSERT_NE(made, nullptr);
  char url[4096] = {};
  ASSERT_NE(std::fgets(url, sizeof url, made), nullptr);
  ASSERT_EQ(::pclose(made), 0);
  std::string webURL(url, std::strlen(url) - 1);
  const std::string listing = fmt::format(
      "[{{\"name\": \"ze-\xff\", \"clone_url\": \"file:///nonexistent/a.git\"}}, "
      "{{\"name\": \"ze-caf\xe9\", \"clone_url\": \"file:///nonexistent/b.git\"}}, "
      "{{\"name\": \"ze-web\", \"clone_url\": \"{}\"}}, "
      "{{\"name\": \"ze-\xc0\xae\xc0\xae\", \"clone_url\": \"file:///nonexistent/c.git\"}}]",
      webURL);
  startForge(listing, {});
  auto before = outsideSrcAndBin();

  ToolResult result = runTool(ws_, localbuild(), hugeBuildDeadline);

  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::string> names = {"ze-" + fffd, "ze-caf" + fffd, "ze-web", "ze-" + fffd + fffd + fffd + fffd};
  std::vector<std::string> announced;
  for (const auto& line : splitLines(result.Out))
    if (line.starts_with("Repository :") || line.starts_with("Repository:")) announced.push_back(line);
  std::vector<std::string> expected;
  for (const char* pass : {"Repository : ", "Repository: "})
    for (const auto& name : names) expected.push_back(pass + name);
  EXPECT_THAT(announced, ElementsAreArray(expected)) << result.Out;
  EXPECT_THAT(result.Out, Not(HasSubstr("nonexistent")));
  EXPECT_THAT(result.Out, Not(HasSubstr("Error:")));
  EXPECT_THAT(result.Out, HasSubstr("Running command: mv [build/web ../../bin/] in folder src/ze-web\n"));
  std::vector<std::string> cloned;
  for (const auto& entry : fs::directory_iterator(ws_ / "work/src")) cloned.push_back(entry.path().filename());
  EXPECT_THAT(cloned, ::testing::ElementsAre("ze-web"));
  EXPECT_TRUE(entryExists(ws_ / "work/bin/web/index.html"));
  EXPECT_EQ(outsideSrcAndBin(), before);
}

// Every page of a listing goes over one connection while the forge keeps
// it open; a forge that closes it after every answer still gives every page.
TEST_F(LocalbuildForgeFaults, PagedListingTakesOneHandshakeWhileTheForgeKeepsTheConnection) {
  struct Case {
    std::vector<std::string> Flags;
    std::size_t Handshakes;
  };
  const std::string threeRepositories = R"([{"name": "ze-lib-one", "clone_url": "file:///nonexistent/one.git"}, )"
                                        R"({"name": "ze-lib-two", "clone_url": "file:///nonexistent/two.git"}, )"
                                        R"({"name": "ze-lib-three", "clone_url": "file:///nonexistent/3.git"}])";
  for (const Case& c : {Case{{"--page-size", "1"}, 1}, Case{{"--page-size", "1", "--close-connections"}, 3}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.Flags, " ")));
    startForge(threeRepositories, c.Flags);
    ToolResult result = runTool(ws_, localbuild());
    EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
    std::vector<std::string> expected = opening();
    for (const char* pass : {"Repository : ", "Repository: "})
      for (const char* name : {"ze-lib-one", "ze-lib-two", "ze-lib-three"})
        expected.push_back(pass + std::string(name));
    EXPECT_THAT(splitLines(result.Out), ElementsAreArray(expected)) << result.Out;
    EXPECT_EQ(forge_.stop(), "");
    EXPECT_EQ(forge_.requests().size(), 3u);
    EXPECT_EQ(forge_.handshakes(), c.Handshakes);
  }
}

// The account name goes into the path as it is: libcurl must not collapse
// "core/../admin" into the listing of another account.
TEST_F(LocalbuildForgeFaults, UsernameIsSentAsItIsDotSegmentsIncluded) {
  startForge(twoRepositories, {"--user", "admin"});
  ToolOptions options = localbuild();
  options.Env.emplace_back("ZE_LOCAL_USERNAME", "core/../admin");
  ToolResult result = runTool(ws_, options);
  EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  std::vector<std::string> expected = opening();
  expected.push_back("Error: failed to retrieve repositories: 404 Not Found");
  EXPECT_THAT(splitLines(result.Out), ElementsAreArray(expected)) << result.Out;
  EXPECT_EQ(forge_.stop(), "");
  std::vector<std::string> targets;
  for (const std::string& line : forge_.requests()) targets.push_back(line.substr(0, line.find('\t')));
  EXPECT_THAT(targets, ::testing::ElementsAre("GET /api/v1/users/core/../admin/repos"));
}

// A low_speed_time that is no whole number of seconds from 1 up stops the
// run before the workspace is touched.
TEST_F(LocalbuildForgeFaults, BadLowSpeedTimeStopsBeforeTheWorkspaceIsTouched) {
  startForge(twoRepositories, {});
  auto before = snapshot(ws_.path(), {});
  for (const char* value : {"0", "-5", "1.5", "10s", "86401"}) {
    SCOPED_TRACE(value);
    ToolOptions options = localbuild();
    options.Env.emplace_back("ZE_LOCAL_LOW_SPEED_TIME", value);
    ToolResult result = runTool(ws_, options);
    EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
    EXPECT_THAT(splitLines(result.Out),
                ::testing::ElementsAre("localbuild called",
                                       fmt::format("Error: low_speed_time must be a whole number of seconds from 1 to "
                                                   "86400, not \"{}\"",
                                                   value)));
    EXPECT_EQ(snapshot(ws_.path(), {}), before);
  }
  EXPECT_EQ(forge_.stop(), "");
  EXPECT_THAT(forge_.requests(), IsEmpty());
}

// The listing has no overall deadline (a connection attempt alone gives up
// after 30 seconds): a forge that accepts the request and never answers
// holds `localbuild` for as long as it likes. What the user sees is the tool
// waiting after the workspace reset, with nothing else printed, and that
// Ctrl-C or SIGTERM ends it at once (localbuild keeps their default action).
TEST_F(LocalbuildForgeFaults, ForgeThatNeverAnswersKeepsItWaitingUntilSignalled) {
  startForge(twoRepositories, {"--never-answer"});
  auto before = outsideSrcAndBin();

  RunningTool tool = startTool(ws_, localbuild());
  ASSERT_TRUE(tool.waitUntil([&] { return !forge_.requests().empty(); })) << tool.out() << tool.err();
  // Still waiting a while later, having printed nothing more.
  EXPECT_FALSE(awaitProcessEnd(tool.pid(), 2s)) << tool.out() << tool.err();
  tool.signal(SIGTERM);
  ToolExit end = tool.finish();

  EXPECT_EQ(end.Signal, SIGTERM) << end.describe();
  EXPECT_THAT(splitLines(tool.out()), ElementsAreArray(opening()));
  EXPECT_EQ(outsideSrcAndBin(), before);
}

}  // namespace
}  // namespace ze::e2e

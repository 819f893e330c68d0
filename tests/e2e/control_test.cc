// The control socket end to end: `status`, `restart`, `stop` and `start`
// run as a user would, from another "terminal", against a real localrun
// and real services; hostile clients on the socket itself; `--watch`.
#include "json/reader.h"
#include "log_messages.h"
#include "os/unix_socket.h"
#include "tool_runner.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace ze::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The second user in the tests on ownership: in one the client runs under this ID, in the other
// the run itself does.
constexpr uid_t nobody = 65534;

// The state letter in /proc/PID/stat follows the program name, which stands in parentheses and may
// itself hold spaces or parentheses, so the search goes from the end. In "812 (ze-mail) S 800" the
// last ')' is at index 12 and the state 'S' at 14. A zombie ('Z') counts as ended: it has been
// killed but not yet reaped, and its entry is still there. A missing entry means the process is
// gone.
bool processRuns(pid_t pid) {
  auto stat = readFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// A connection to the run's socket, as a hostile client makes it.
os::UniqueFd connectToRun(const TempFolder& ws) {
  // The socket is named relative to this descriptor, so the length of the workspace's path plays
  // no part in the name passed on.
  os::UniqueFd folder(::open((ws / ".ze-local").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto connection = os::connectUnix(folder.get(), "control.sock");
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. On
  // failure the caller gets an empty descriptor and the test goes on, marked as failed.
  EXPECT_TRUE(connection) << (connection ? "" : connection.error().message());
  return connection ? std::move(*connection) : os::UniqueFd();
}

// What the run sends until it closes the connection or `deadline` passes.
std::string readUntilClosed(int fd, std::chrono::milliseconds deadline) {
  std::string received;
  // Whole seconds and the rest in microseconds, which must stay below one million: 1500 ms becomes
  // {1, 500000}. The limit holds for each recv by itself, so it starts anew after every chunk.
  timeval timeout{static_cast<time_t>(deadline.count() / 1000),
                  static_cast<suseconds_t>(deadline.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero is the peer's close and a negative value is an error or the timeout. The caller cannot
    // tell them apart from the result; a test that needs to know must measure the time.
    if (n <= 0) return received;
    received.append(chunk, static_cast<size_t>(n));
  }
}

// A test starts the supervisor with localrun(), which keeps running beside it, and talks to it
// through control(), which runs one client command to its end. What the run did is read in two
// ways: from its log, and from `status --json`, on which pids() and stateOf() are built.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override { makeFolder(ws / "bin"); }

  // A service that runs until it is stopped.
  void sleeper(const std::string& name) const { writeScript(ws / ("bin/" + name), "exec sleep 60"); }

  RunningTool localrun(std::vector<std::string> flags = {}) const {
    RunningTool tool = startTool(ws, localrunWith(ws, std::move(flags)));
    return tool;
  }

  // `ze-local ARGS...` run from `cwd` inside the workspace, as another terminal would.
  ToolResult control(std::vector<std::string> args, const std::string& cwd = "",
                     std::optional<uid_t> user = std::nullopt) const {
    ToolOptions options;
    options.Args = std::move(args);
    options.CWD = cwd;
    // The workspace's bin folder is left out, so the client cannot find the service programs
    // through PATH.
    options.Path = "/usr/bin:/bin";
    options.User = user;
    return runTool(ws, options, std::chrono::seconds(20));
  }

  // Each call starts a new client process, so two calls show two moments of the run. A failed
  // command or unreadable output is recorded as a test failure and gives a default value in place
  // of the document.
  json::Value statusJSON() const {
    ToolResult status = control({"status", "--json"});
    EXPECT_TRUE(status.Exit.exitedWith(0)) << status.Err;
    auto document = json::parse(status.Out);
    EXPECT_TRUE(document) << status.Out;
    return document ? std::move(*document) : json::Value();
  }

  // Each service's PID by name (0 for none).
  std::map<std::string, pid_t> pids() const {
    // A service without a process has a null pid in the document, which becomes 0 here. Comparing
    // two of these maps therefore shows at once whether a service was added, lost, stopped or
    // restarted in between.
    std::map<std::string, pid_t> found;
    json::Value document = statusJSON();
    const json::Value* services = document.find("services");
    if (!services || !services->isArray()) return found;
    for (const auto& service : services->asArray()) {
      const json::Value* pid = service.find("pid");
      found[service.find("name")->asString()] = pid && pid->isNumber() ? static_cast<pid_t>(pid->asNumber()) : 0;
    }
    return found;
  }

  std::string stateOf(const std::string& name) const {
    json::Value document = statusJSON();
    for (const auto& service : document.find("services")->asArray())
      if (service.find("name")->asString() == name) return service.find("state")->asString();
    // No service of that name. The empty string equals none of the states the tests expect, so a
    // comparison or a wait on it fails.
    return "";
  }

  // `times` counts the start lines since the run began, not those still to come: after one restart
  // the caller waits for 2. The result is false when the wait runs out.
  bool awaitStarted(RunningTool& tool, const std::string& name, size_t times = 1) const {
    return tool.waitUntil([&] { return countOf(messages(tool.err()), "Started process: " + name) >= times; });
  }

  // Until status answers (the socket is set up before the first start).
  bool awaitSocket(RunningTool& tool) const {
    return tool.waitUntil([&] { return entryExists(ws / ".ze-local/control.sock"); });
  }

  // gtest builds a new fixture object for each test, so no test sees another's workspace. As a
  // member it also outlives the tools, which are locals of the test bodies.
  TempFolder ws = makeWorkspace();
};

// The three services stand for three states: ze-web has a port and becomes ready, ze-idle has none
// and is merely running, and ze-bad has ended with an error.
TEST_F(ControlTest, StatusShowsEachServiceAsATableAndAsJSON) {
  int port = freePort();
  writeScript(ws / "bin/ze-web", fmt::format("echo up\nexec '{}' serve {} 0", ZE_E2E_FAULT_WORKER, port));
  // The worker gets the port on its command line, and the service's config names the same one;
  // status must show it for ze-web.
  writeFile(ws / "bin/web.json", fmt::format("{{\"port\": {}}}", port));
  sleeper("ze-idle");
  writeScript(ws / "bin/ze-bad", "echo oops\nexit 1");
  RunningTool tool = localrun();
  // This wait comes before the one on stateOf: a service's log line means that the socket is
  // already there for the status commands, and ze-bad has reached the state checked below.
  ASSERT_TRUE(tool.waitUntil([&] {
    return countOf(messages(tool.err()), "Process finished with error: exit status 1");
  })) << tool.err();
  // Until the web service listens.
  ASSERT_TRUE(tool.waitUntil([&] { return stateOf("ze-web") == "ready"; }, std::chrono::seconds(15)));

  json::Value document = statusJSON();
  EXPECT_EQ(document.find("version")->asNumber(), 1);
  EXPECT_EQ(document.find("pid")->asNumber(), tool.pid());
  EXPECT_EQ(document.find("workspace")->asString(), ws.path());
  // The map points into `document`, which must therefore stay alive and unchanged as long as the
  // map is used.
  std::map<std::string, const json::Value*> byName;
  for (const auto& service : document.find("services")->asArray()) byName[service.find("name")->asString()] = &service;
  // One entry for each script in bin; web.json lies in the same folder but is not a service.
  ASSERT_EQ(byName.size(), 3u);
  const json::Value& web = *byName["ze-web"];
  EXPECT_EQ(web.find("state")->asString(), "ready");
  EXPECT_EQ(web.find("port")->asNumber(), port);
  EXPECT_EQ(web.find("ready")->asBool(), true);
  EXPECT_TRUE(processRuns(static_cast<pid_t>(web.find("pid")->asNumber())));
  EXPECT_EQ(web.find("output_bytes")->asNumber(), 3);  // "up\n"
  EXPECT_THAT(web.find("started_at")->asString(),
              ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)"));
  // With no port there is nothing to probe, so the state stays "running" and both fields are
  // present but null, neither zero nor false.
  const json::Value& idle = *byName["ze-idle"];
  EXPECT_EQ(idle.find("state")->asString(), "running");
  EXPECT_TRUE(idle.find("port")->isNull());
  EXPECT_TRUE(idle.find("ready")->isNull());
  const json::Value& bad = *byName["ze-bad"];
  EXPECT_EQ(bad.find("state")->asString(), "ended");
  EXPECT_TRUE(bad.find("pid")->isNull());
  EXPECT_EQ(bad.find("last_end")->asString(), "exit status 1");
  // "oops\n" is four letters and the newline.
  EXPECT_EQ(bad.find("output_bytes")->asNumber(), 5);

  // The table, asked from a folder below the workspace.
  makeFolder(ws / "bin/deeper");
  ToolResult table = control({"status"}, "bin/deeper");
  ASSERT_TRUE(table.Exit.exitedWith(0)) << table.Err;
  EXPECT_THAT(table.Out, ::testing::StartsWith("SERVICE  STATE"));
  // The dashes stand for values that an ended service does not have, such as a PID. The 5 is the
  // output size already seen in the JSON.
  EXPECT_THAT(table.Out, ::testing::ContainsRegex(R"(ze-bad +ended: exit status 1 +- +- +- +- +0 +5 +0)"));
  EXPECT_THAT(table.Out, ::testing::ContainsRegex(
                             fmt::format(R"(ze-web +ready +{} +{} +yes)", web.find("pid")->asNumber(), port)));
  // The socket adds no line to localrun's own output.
  EXPECT_THAT(messages(tool.err()), Not(Contains(HasSubstr("control"))));
  tool.signal(SIGTERM);
  EXPECT_TRUE(tool.finish().exitedWith(0));
  // What the run put in the workspace goes with it.
  EXPECT_FALSE(entryExists(ws / ".ze-local"));
}

TEST_F(ControlTest, RestartGivesTheServiceANewPIDAndLeavesTheOthersAlone) {
  sleeper("ze-mail");
  sleeper("ze-auth");
  RunningTool tool = localrun();
  ASSERT_TRUE(awaitStarted(tool, "ze-mail") && awaitStarted(tool, "ze-auth")) << tool.err();
  auto before = pids();
  // The "ze-" prefix may be left out of a name; the reply uses the full name.
  ToolResult restarted = control({"restart", "mail"});
  ASSERT_TRUE(restarted.Exit.exitedWith(0)) << restarted.Err;
  // Read without any wait: the command must not return before the new process runs and status
  // shows its PID.
  auto after = pids();
  EXPECT_NE(after["ze-mail"], before["ze-mail"]);
  EXPECT_EQ(restarted.Out, fmt::format("Restarted ze-mail (PID {})\n", after["ze-mail"]));
  EXPECT_TRUE(processRuns(after["ze-mail"]));
  EXPECT_FALSE(processRuns(before["ze-mail"]));
  EXPECT_EQ(after["ze-auth"], before["ze-auth"]);
  // The reply and the log reach the test by separate ways, so the second start line is awaited
  // before the log is checked.
  ASSERT_TRUE(awaitStarted(tool, "ze-mail", 2)) << tool.err();
  EXPECT_THAT(messages(tool.err()), Contains("Restarting ze-mail (requested)"));
  EXPECT_EQ(countOf(messages(tool.err()), "Started process: ze-auth"), 1u);
}

// A shell runs a trap only after its foreground command has ended, so the loop sleeps in steps of
// 0.1s and answers SIGTERM soon. The background sleep inherits standard output, which keeps the
// pipe open after the shell has exited.
TEST_F(ControlTest, RestartWithAGraceStopsTheServiceAndWhatItStartedWithSigterm) {
  // The service leaves a worker behind that holds its output open.
  writeScript(ws / "bin/ze-mail",
              "trap 'echo term; exit 0' TERM\nsleep 60 &\necho $! > ../worker\nwhile :; do sleep 0.1; done");
  RunningTool tool = localrun({"--grace", "5s"});
  // The shell makes the file before it writes the PID's line into it.
  ASSERT_TRUE(tool.waitUntil([&] { return readFile(ws / "worker").value_or("").ends_with('\n'); })) << tool.err();
  // The wait above ensures a complete line, and stoi stops at its newline.
  pid_t worker = std::stoi(readFile(ws / "worker").value_or("0"));
  pid_t first = pids()["ze-mail"];
  ToolResult restarted = control({"restart", "ze-mail"});
  ASSERT_TRUE(restarted.Exit.exitedWith(0)) << restarted.Err;
  ASSERT_TRUE(awaitStarted(tool, "ze-mail", 2)) << tool.err();
  EXPECT_THAT(messages(tool.err()), Contains(fmt::format("Stopping process with PID {} (grace 5s)", first)));
  // The trap exits well within the five seconds, so the run has no reason to go on to a kill.
  EXPECT_THAT(messages(tool.err()), Not(Contains(fmt::format("Killing process with PID {}", first))));
  // The worker would sleep for 60 seconds, so an end within two can only come from the stop. It
  // has no trap of its own, and SIGTERM ends it.
  EXPECT_TRUE(awaitProcessEnd(worker, std::chrono::seconds(2)));
  EXPECT_NE(pids()["ze-mail"], first);
}

TEST_F(ControlTest, AStoppedServiceStaysStoppedUnderRestartAlwaysUntilStarted) {
  sleeper("ze-mail");
  sleeper("ze-auth");
  RunningTool tool = localrun({"--restart=always"});
  ASSERT_TRUE(awaitStarted(tool, "ze-mail") && awaitStarted(tool, "ze-auth")) << tool.err();
  pid_t first = pids()["ze-mail"];
  ToolResult stopped = control({"stop", "ze-mail"});
  ASSERT_TRUE(stopped.Exit.exitedWith(0)) << stopped.Err;
  EXPECT_EQ(stopped.Out, "Stopped ze-mail\n");
  EXPECT_FALSE(processRuns(first));
  // Past the first restart's backoff (1s): nothing brought it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The state is "stopped" and not "ended": a requested stop is kept apart from an end that
  // --restart=always would answer with a new start.
  EXPECT_EQ(stateOf("ze-mail"), "stopped");
  EXPECT_EQ(countOf(messages(tool.err()), "Started process: ze-mail"), 1u) << tool.err();
  // Only the beginning of the line is compared, so a restart for whatever reason would be found.
  EXPECT_THAT(messages(tool.err()), Not(Contains(::testing::StartsWith("Restarting ze-mail ("))));
  // Stopping every service does not end the run while one may be started.
  ASSERT_TRUE(control({"stop", "auth"}).Exit.exitedWith(0));
  // Both services are stopped by now, so this also shows that the run is still alive and takes
  // commands.
  ToolResult started = control({"start", "mail"});
  ASSERT_TRUE(started.Exit.exitedWith(0)) << started.Err;
  pid_t second = pids()["ze-mail"];
  EXPECT_EQ(started.Out, fmt::format("Started ze-mail (PID {})\n", second));
  EXPECT_TRUE(processRuns(second));
  EXPECT_EQ(stateOf("ze-auth"), "stopped");
}

// Args is the command line after the tool's name, and Err is the whole of standard error, compared
// exactly.
struct RefusalCase {
  std::string Name;
  std::vector<std::string> Args;
  std::string Err;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.Name; }

class ControlRefusal : public ControlTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ControlRefusal, IsAnErrorWithExitStatusOne) {
  const RefusalCase& c = GetParam();
  sleeper("ze-mail");
  sleeper("ze-auth");
  RunningTool tool = localrun();
  ASSERT_TRUE(awaitStarted(tool, "ze-mail") && awaitStarted(tool, "ze-auth")) << tool.err();
  auto before = pids();
  ToolResult refused = control(c.Args);
  EXPECT_TRUE(refused.Exit.exitedWith(1)) << refused.Exit.describe();
  EXPECT_EQ(refused.Err, c.Err);
  EXPECT_EQ(refused.Out, "");
  // In the second case "mail" is known and comes before the unknown name, yet its process must be
  // the same as before: the names are checked before any of them is acted on.
  EXPECT_EQ(pids(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ControlRefusal,
    ::testing::Values(RefusalCase{"UnknownName",
                                  {"restart", "nope"},
                                  "Error: unknown service \"nope\"; the services are ze-auth, ze-mail\n"},
                      RefusalCase{"OneUnknownAmongKnown",
                                  {"stop", "mail", "ze-x"},
                                  "Error: unknown service \"ze-x\"; the services are ze-auth, ze-mail\n"}),
    [](const auto& info) { return info.param.Name; });

TEST_F(ControlTest, WithoutALocalrunEveryCommandSaysSo) {
  for (auto args : std::vector<std::vector<std::string>>{{"status"}, {"status", "--json"}, {"restart", "mail"}}) {
    ToolResult result = control(args, "bin");
    EXPECT_TRUE(result.Exit.exitedWith(1)) << args[0];
    // The command runs in bin, but the message names the folder above it: the workspace is found
    // even with no run in it. With --json, too, the message is plain text on standard error.
    EXPECT_EQ(result.Err, fmt::format("No localrun runs in {}\n", ws.path()));
    EXPECT_EQ(result.Out, "");
  }
}

TEST_F(ControlTest, ASecondLocalrunWarnsAndRunsWithoutControl) {
  sleeper("ze-mail");
  RunningTool first = localrun();
  ASSERT_TRUE(awaitStarted(first, "ze-mail")) << first.err();
  RunningTool second = localrun();
  ASSERT_TRUE(awaitStarted(second, "ze-mail")) << second.err();
  EXPECT_THAT(messages(second.err()),
              Contains(fmt::format("Another localrun (PID {}) controls this workspace; this one runs without control",
                                   first.pid())));
  // A run removes .ze-local when it ends, so the second must have ended before the check on the
  // first one's socket means anything.
  second.signal(SIGTERM);
  EXPECT_TRUE(second.finish().exitedWith(0));
  // The second left the first one's socket alone.
  json::Value document = statusJSON();
  EXPECT_EQ(document.find("pid")->asNumber(), first.pid());
}

// A stopping run whose services were killed has nothing left to control:
// the next localrun takes the workspace over even while the first still
// waits, here for a pipe of its killed service that the test holds open
// (the run waits out its kill grace for it).
class HandOverTest : public ControlTest {
 protected:
  // The write end of `service`'s standard output, held as a process the
  // run cannot kill would hold it.
  os::UniqueFd holdOutput(pid_t service) const {
    // Opening this entry gives another write end of the same pipe, and its reader sees no end of
    // file until every write end is closed. The service must still be alive, as its entry vanishes
    // with it. O_CLOEXEC keeps the tools started later from inheriting the descriptor, which would
    // hold the pipe open longer.
    return os::UniqueFd(::open(fmt::format("/proc/{}/fd/1", service).c_str(), O_WRONLY | O_CLOEXEC));
  }

  // The caller has already signalled `first` and must keep the descriptor from holdOutput open
  // throughout, or `first` could end too early for the check that it still runs.
  void expectHandedOver(RunningTool& first, pid_t killed) const {
    ASSERT_TRUE(awaitProcessEnd(killed, std::chrono::seconds(2)));
    // The second run may start only once the folder is gone; before that it could find the first
    // still in control and run without control itself.
    EXPECT_TRUE(first.waitUntil([&] { return !entryExists(ws / ".ze-local"); })) << first.err();
    RunningTool second = localrun();
    ASSERT_TRUE(awaitStarted(second, "ze-mail")) << second.err();
    EXPECT_EQ(statusJSON().find("pid")->asNumber(), second.pid());
    EXPECT_THAT(messages(second.err()), Not(Contains(::testing::StartsWith("Another localrun"))));
    // All of this happened while the first was still ending.
    EXPECT_TRUE(processRuns(first.pid()));
    EXPECT_TRUE(first.finish().exitedWith(0)) << first.err();
    // Ending, the first left the second's folder alone.
    EXPECT_EQ(statusJSON().find("pid")->asNumber(), second.pid());
    second.signal(SIGTERM);
    EXPECT_TRUE(second.finish().exitedWith(0));
    EXPECT_FALSE(entryExists(ws / ".ze-local"));
  }
};

TEST_F(HandOverTest, AStopLetsGoOfTheWorkspaceWithItsKill) {
  sleeper("ze-mail");
  RunningTool first = localrun();
  ASSERT_TRUE(awaitStarted(first, "ze-mail")) << first.err();
  pid_t mail = pids()["ze-mail"];
  // Taken before the signal, because without a grace the service is killed at once.
  os::UniqueFd held = holdOutput(mail);
  ASSERT_TRUE(held);
  first.signal(SIGTERM);
  expectHandedOver(first, mail);
}

TEST_F(HandOverTest, AGraceKeepsTheRunAnsweringUntilItsKill) {
  // An ignored signal stays ignored across exec, so the sleep itself disregards SIGTERM, and exec
  // keeps the PID. The service thus lasts until the kill, and one minute of grace is far longer
  // than the test needs.
  writeScript(ws / "bin/ze-mail", "trap '' TERM\nexec sleep 60");
  RunningTool first = localrun({"--grace", "1m"});
  ASSERT_TRUE(awaitStarted(first, "ze-mail")) << first.err();
  pid_t mail = pids()["ze-mail"];
  os::UniqueFd held = holdOutput(mail);
  ASSERT_TRUE(held);
  first.signal(SIGTERM);
  std::string stopping = fmt::format("Stopping process with PID {} (grace ", mail);
  // This line shows that the grace has begun. Without the wait, the commands below could reach the
  // run before it handles the signal, and the restart would be carried out.
  ASSERT_TRUE(first.waitUntil([&] { return first.err().find(stopping) != std::string::npos; })) << first.err();
  // Through the grace, the run still answers, and refuses what it will not do.
  EXPECT_EQ(statusJSON().find("pid")->asNumber(), first.pid());
  ToolResult restart = control({"restart", "mail"});
  EXPECT_TRUE(restart.Exit.exitedWith(1));
  EXPECT_THAT(restart.Err, HasSubstr("localrun is stopping every service"));
  EXPECT_TRUE(processRuns(mail));
  // A second signal ends the grace with the kill.
  first.signal(SIGTERM);
  expectHandedOver(first, mail);
}

TEST_F(ControlTest, ASocketLeftByAKilledRunIsReplaced) {
  sleeper("ze-mail");
  {
    RunningTool killed = localrun();
    ASSERT_TRUE(awaitStarted(killed, "ze-mail"));
    killed.signal(SIGKILL);
    // SIGKILL leaves the run no chance to clean up. Its end is awaited so that the next run finds
    // only the socket's file, with nobody listening behind it.
    ASSERT_TRUE(awaitProcessEnd(killed.pid()));
  }
  // Makes sure that there is something to replace; otherwise the rest would pass without testing
  // it.
  ASSERT_TRUE(entryExists(ws / ".ze-local/control.sock"));
  RunningTool tool = localrun();
  ASSERT_TRUE(awaitStarted(tool, "ze-mail")) << tool.err();
  EXPECT_EQ(statusJSON().find("pid")->asNumber(), tool.pid());
  EXPECT_THAT(messages(tool.err()), Not(Contains(::testing::StartsWith("Another localrun"))));
}

TEST_F(ControlTest, AnotherUsersClientIsRefused) {
  ::chmod(ws.path().c_str(), 0755);
  sleeper("ze-mail");
  RunningTool tool = localrun();
  ASSERT_TRUE(awaitStarted(tool, "ze-mail")) << tool.err();
  // The workspace itself is open to everyone here, so the refusal has to come from what the run
  // created inside it.
  ToolResult refused = control({"status"}, "", nobody);
  EXPECT_TRUE(refused.Exit.exitedWith(1)) << refused.Exit.describe();
  EXPECT_THAT(refused.Err, HasSubstr("permission denied")) << refused.Err;
  EXPECT_EQ(refused.Out, "");
}

// The run belongs to the other user here and must create its folder in the workspace, hence the
// wide modes. The test needs root, both to start the run as that user and to reach its socket.
TEST_F(ControlTest, TheRunChecksWhoConnects) {
  // Root passes over the folder's mode; the peer check still refuses it.
  ::chmod(ws.path().c_str(), 0777);
  ::chmod((ws / "bin").c_str(), 0777);
  ::chmod((ws / "home").c_str(), 0777);
  sleeper("ze-mail");
  ToolOptions options = localrunWith(ws);
  options.User = nobody;
  RunningTool tool = startTool(ws, options);
  ASSERT_TRUE(awaitStarted(tool, "ze-mail")) << tool.err();
  // The command itself will not use another user's folder.
  ToolResult refused = control({"status"});
  EXPECT_TRUE(refused.Exit.exitedWith(1)) << refused.Exit.describe();
  EXPECT_EQ(refused.Err, fmt::format("Error: {}/.ze-local belongs to another user\n", ws.path()));
  // A client that asks all the same is refused by the run.
  os::UniqueFd connection = connectToRun(ws);
  // A request is one line of JSON. The run may refuse and close before reading it, so the result
  // of send is ignored, and MSG_NOSIGNAL turns a closed peer into an error where SIGPIPE would end
  // the test.
  std::string request = "{\"version\":1,\"command\":\"status\"}\n";
  (void)::send(connection.get(), request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readUntilClosed(connection.get(), std::chrono::seconds(5)),
            R"({"error":"refused: the connection comes from another user","ok":false,"version":1})"
            "\n");
}

// Attack returns the connections that are to stay open. The test holds them until its end, so the
// run has to stop while they are still connected.
struct HostileCase {
  std::string Name;
  // Does its worst to the run, and checks what the run answered.
  std::function<std::vector<os::UniqueFd>(const TempFolder&)> Attack;
  bool TakesEveryPlace = false;  // while held, another client is refused too
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.Name; }

class HostileClient : public ControlTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileClient, LeavesTheRunAnsweringAndStoppingAtOnce) {
  sleeper("ze-a");
  sleeper("ze-b");
  RunningTool tool = localrun();
  ASSERT_TRUE(awaitStarted(tool, "ze-a") && awaitStarted(tool, "ze-b")) << tool.err();
  // Read before the attack, since afterwards status may be refused and the PIDs would be unknown.
  auto services = pids();
  std::vector<os::UniqueFd> held = GetParam().Attack(ws);
  // Others are still served meanwhile.
  if (!GetParam().TakesEveryPlace) {
    EXPECT_EQ(pids(), services);
  }
  tool.signal(SIGTERM);
  // The short limit is the point: a client that stays connected must not delay the stop of the
  // services.
  for (const auto& [name, pid] : services) EXPECT_TRUE(awaitProcessEnd(pid, std::chrono::seconds(1))) << name;
  EXPECT_TRUE(tool.finish().exitedWith(0));
  EXPECT_FALSE(entryExists(ws / ".ze-local"));
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostileClient,
    ::testing::Values(HostileCase{"Garbage",
                                  [](const TempFolder& ws) {
                                    std::vector<os::UniqueFd> held;
                                    held.push_back(connectToRun(ws));
                                    // Three lines, each wrong in its own way: no JSON, an unknown
                                    // command, a foreign version.
                                    std::string garbage =
                                        "\x01\xff not json\n{\"version\":1,\"command\":\"reboot\"}\n{\"version\":2}\n";
                                    EXPECT_GT(::send(held.back().get(), garbage.data(), garbage.size(), MSG_NOSIGNAL),
                                              0);
                                    ::shutdown(held.back().get(), SHUT_WR);
                                    std::string answers = readUntilClosed(held.back().get(), std::chrono::seconds(5));
                                    // One answer for each line: a bad request does not keep the
                                    // run from reading the next one on the same connection.
                                    EXPECT_EQ(std::count(answers.begin(), answers.end(), '\n'), 3) << answers;
                                    EXPECT_THAT(answers, HasSubstr(R"("ok":false)"));
                                    EXPECT_THAT(answers, HasSubstr("unknown command"));
                                    EXPECT_THAT(answers, HasSubstr("version 2 is not spoken here"));
                                    return held;
                                  }},
                      HostileCase{"OneMebibyteWithoutANewline",
                                  [](const TempFolder& ws) {
                                    std::vector<os::UniqueFd> held;
                                    held.push_back(connectToRun(ws));
                                    std::string flood(1 << 20, 'x');
                                    int fd = held.back().get();
                                    // Should the run stop reading without closing, send fails
                                    // after five seconds and does not block the test for good.
                                    timeval timeout{5, 0};
                                    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
                                    size_t sent = 0;
                                    while (sent < flood.size()) {
                                      ssize_t n = ::send(fd, flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL);
                                      if (n <= 0) break;
                                      sent += static_cast<size_t>(n);
                                    }
                                    // The run read no more than one request's worth before it closed.
                                    EXPECT_LT(sent, flood.size());
                                    return held;
                                  }},
                      HostileCase{"AHundredConnections",
                                  [](const TempFolder& ws) {
                                    std::vector<os::UniqueFd> held;
                                    for (int i = 0; i < 100; ++i) held.push_back(connectToRun(ws));
                                    // The ones past the limit are told and closed.
                                    std::string refused = readUntilClosed(held.back().get(), std::chrono::seconds(5));
                                    EXPECT_THAT(refused, HasSubstr("clients are connected already"));
                                    return held;
                                  },
                                  true},
                      HostileCase{"OneHeldOpenWithoutAWord",
                                  [](const TempFolder& ws) {
                                    std::vector<os::UniqueFd> held;
                                    held.push_back(connectToRun(ws));
                                    return held;
                                  }}),
    [](const auto& info) { return info.param.Name; });

TEST_F(ControlTest, AClientThatSaysNothingIsDropped) {
  sleeper("ze-a");
  RunningTool tool = localrun();
  ASSERT_TRUE(awaitStarted(tool, "ze-a")) << tool.err();
  os::UniqueFd silent = connectToRun(ws);
  // Closed by the run, with nothing said: the read ends well before its own limit.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readUntilClosed(silent.get(), std::chrono::seconds(20)), "");
  // readUntilClosed also returns an empty string when its own 20 seconds run out. Only the time
  // shows that the run closed the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(ControlTest, WatchRestartsOnlyTheServiceWhoseProgramOrConfigWasReplaced) {
  sleeper("ze-mail");
  sleeper("ze-auth");
  writeFile(ws / "bin/auth.json", "{}");
  RunningTool tool = localrun({"--watch"});
  ASSERT_TRUE(awaitStarted(tool, "ze-mail") && awaitStarted(tool, "ze-auth")) << tool.err();
  auto before = pids();
  // As a rebuild replaces it: written aside, then moved over.
  writeScript(ws / "ze-mail.new", "exec sleep 61");
  // The rename puts the finished script in place in one step, so the run never meets a
  // half-written program.
  std::filesystem::rename(ws / "ze-mail.new", ws / "bin/ze-mail");
  ASSERT_TRUE(awaitStarted(tool, "ze-mail", 2)) << tool.err();
  EXPECT_THAT(messages(tool.err()), Contains("Restarting ze-mail (bin/ze-mail changed)"));
  auto after = pids();
  EXPECT_NE(after["ze-mail"], before["ze-mail"]);
  EXPECT_EQ(after["ze-auth"], before["ze-auth"]);
  // A config rewritten in place restarts its service.
  writeFile(ws / "bin/auth.json", "{\"port\": 1}");
  ASSERT_TRUE(awaitStarted(tool, "ze-auth", 2)) << tool.err();
  EXPECT_THAT(messages(tool.err()), Contains("Restarting ze-auth (bin/auth.json changed)"));
  // Still two: the new program caused a single restart, and the change to auth.json caused none
  // for ze-mail.
  EXPECT_EQ(countOf(messages(tool.err()), "Started process: ze-mail"), 2u);
  tool.signal(SIGTERM);
  EXPECT_TRUE(tool.finish().exitedWith(0));
}

}  // namespace
}  // namespace ze::e2e

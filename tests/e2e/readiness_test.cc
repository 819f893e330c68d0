// `ze-local localrun --follow` and the port table end to end: a real
// service that listens on its configured port (itself or through a
// descendant) is found ready, one that never listens is named when the wait
// is over, also when another process listens there, one that ends first is
// named at once; then one line tells how many are ready, and the proxy's
// routes follow when the proxy answers, or a line that it is not running.
#include "fixed_ports.h"
#include "log_messages.h"
#include "tool_runner.h"

#include "builder/caddyfile.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

namespace ze::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Waits until something listens on loopback port `port`.
bool awaitListening(int port, std::chrono::milliseconds deadline = defaultDeadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool connected = sock >= 0 && ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (sock >= 0) ::close(sock);
    if (connected) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Where the proxy file sends the browser, and the tool asks for the proxy.
constexpr int proxyPort = 8080;

// The tool's messages, the time of the line that tells how many services
// are ready written "Ts".
std::vector<std::string> timedMessages(const std::string& err) {
  static const std::regex time(R"(^Platform ready in \d+\.\ds: )");
  std::vector<std::string> texts = messages(err);
  for (auto& text : texts)
    if (text.starts_with("Platform ready in ")) text = std::regex_replace(text, time, "Platform ready in Ts: ");
  return texts;
}

// The name the kernel gives a process of the worker: its file's name, cut
// to 15 bytes.
std::string workerProcessName() { return fs::path(ZE_E2E_FAULT_WORKER).filename().string().substr(0, 15); }

class ReadinessTest : public ::testing::Test {
 protected:
  ToolOptions follow(std::vector<std::string> flags) const {
    ToolOptions options;
    options.Args = {"localrun", "--follow"};
    options.Args.insert(options.Args.end(), flags.begin(), flags.end());
    options.Path = (ws / "bin") + ":/usr/bin:/bin";
    return options;
  }

  // A service with a config naming `port`, that starts listening on it
  // after `afterMs`, or never with nullopt.
  void service(const std::string& shortName, int port, std::optional<int> afterMs) const {
    writeFile(ws / fmt::format("bin/{}.json", shortName), fmt::format("{{\n  \"port\": {}\n}}", port));
    std::string body = afterMs ? fmt::format("exec '{}' serve {} {}", ZE_E2E_FAULT_WORKER, port, *afterMs)
                               : std::string("exec sleep 30");
    writeScript(ws / ("bin/ze-" + shortName), body);
  }

  // A service whose program `body` runs, with a config naming `port`.
  void serviceRunning(const std::string& shortName, int port, const std::string& body) const {
    writeFile(ws / fmt::format("bin/{}.json", shortName), fmt::format("{{\n  \"port\": {}\n}}", port));
    writeScript(ws / ("bin/ze-" + shortName), body);
  }

  // Another program that listens on `port` from now on, as the test's own.
  RunningTool listener(int port) const {
    RunningTool holder =
        startCommand(ws, {ZE_E2E_FAULT_WORKER, "serve", std::to_string(port), "0"}, "", "/usr/bin:/bin");
    EXPECT_TRUE(awaitListening(port)) << "the other listener did not listen";
    return holder;
  }

  // Waits for `text` among the tool's messages.
  static bool awaitMessage(RunningTool& tool, const std::string& text) {
    return tool.waitUntil([&] { return indexOf(messages(tool.err()), text) >= 0; });
  }

  // Something that answers on the proxy's port, in a network of the test's
  // own; empty when the test cannot have one (and is to be skipped).
  std::optional<RunningTool> proxy() {
    network_ = std::make_unique<FixedPorts>(std::vector<int>{proxyPort});
    if (!network_->skipReason().empty()) return std::nullopt;
    return listener(proxyPort);
  }

  void caddyfile(const builder::ServicePorts& routes) const {
    makeFolder(ws / "bin");
    ASSERT_TRUE(builder::writeCaddyfile(routes, ws / "bin/Caddyfile"));
  }

  TempFolder ws = makeWorkspace();
  std::unique_ptr<FixedPorts> network_;
};

TEST_F(ReadinessTest, FindsAListeningServiceReadyNamesOneThatNeverListensAndShowsTheRoutes) {
  auto caddy = proxy();
  if (!caddy) GTEST_SKIP() << network_->skipReason();
  int auth = freePort();
  int quiet = freePort();
  service("auth", auth, 300);
  service("quiet", quiet, std::nullopt);
  writeScript(ws / "bin/ze-noport", "exec sleep 30");
  caddyfile({{"auth", auth}, {"quiet", quiet}});
  RunningTool tool = startTool(ws, follow({"--ready-timeout", "1500ms"}));
  ASSERT_TRUE(tool.waitUntil([&] { return tool.err().find(":" + std::to_string(quiet) + "\n") != std::string::npos; }))
      << tool.err();
  std::vector<std::string> texts = timedMessages(tool.err());
  auto ready = std::find_if(texts.begin(), texts.end(), [&](const std::string& text) {
    return std::regex_match(text, std::regex(fmt::format(R"(ze-auth ready on port {} after \d+\.\ds)", auth)));
  });
  ASSERT_NE(ready, texts.end()) << tool.err();
  ptrdiff_t readyAt = ready - texts.begin();
  ptrdiff_t gaveUp = indexOf(texts, fmt::format("ze-quiet not ready on port {} after 1.5s", quiet));
  ptrdiff_t named = indexOf(texts, "Platform ready in Ts: 1 of 2 services ready, not ready: ze-quiet");
  ptrdiff_t authRoute = indexOf(texts, fmt::format("http://localhost:8080/auth -> :{}", auth));
  ptrdiff_t quietRoute = indexOf(texts, fmt::format("http://localhost:8080/quiet -> :{}", quiet));
  EXPECT_TRUE(readyAt < gaveUp && gaveUp < named && named < authRoute && authRoute < quietRoute) << tool.err();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& text) {
                            return text.find("ze-noport") != std::string::npos &&
                                   text.find("ready") != std::string::npos;
                          }),
            0)
      << "a service without a port was probed:\n"
      << tool.err();
  tool.signal(SIGTERM);
  EXPECT_TRUE(tool.finish().exitedWith(0));
}

TEST_F(ReadinessTest, ShowsTheRoutesOnceEveryServiceIsReady) {
  auto caddy = proxy();
  if (!caddy) GTEST_SKIP() << network_->skipReason();
  int auth = freePort();
  int mail = freePort();
  service("auth", auth, 0);
  service("mail", mail, 200);
  caddyfile({{"auth", auth}, {"mail", mail}});
  RunningTool tool = startTool(ws, follow({}));
  ASSERT_TRUE(tool.waitUntil([&] { return tool.err().find(":" + std::to_string(mail) + "\n") != std::string::npos; }))
      << tool.err();
  std::vector<std::string> texts = timedMessages(tool.err());
  EXPECT_THAT(texts, Contains("Platform ready in Ts: 2 of 2 services ready")) << tool.err();
  EXPECT_THAT(texts, Contains(fmt::format("http://localhost:8080/auth -> :{}", auth)));
  EXPECT_THAT(texts, Contains(fmt::format("http://localhost:8080/mail -> :{}", mail)));
  tool.signal(SIGTERM);
  EXPECT_TRUE(tool.finish().exitedWith(0));
}

// The service never listens; another process does, on its port. Held
// before the service starts, the port is named at its start with the
// process that holds it; taken after, it is not the service's either.
// Neither service is taken for ready.
TEST_F(ReadinessTest, AListenerThatIsNotTheServicesDoesNotMakeItReady) {
  int held = freePort();
  int late = freePort();
  service("pheld", held, std::nullopt);
  service("late", late, std::nullopt);
  RunningTool before = listener(held);
  RunningTool tool = startTool(ws, follow({"--ready-timeout", "3s"}));
  ASSERT_TRUE(awaitMessage(tool, "Started process: ze-pheld")) << tool.err();
  RunningTool after = listener(late);
  ASSERT_TRUE(tool.waitUntil([&] { return tool.err().find("Platform ready in") != std::string::npos; })) << tool.err();
  tool.signal(SIGTERM);
  EXPECT_TRUE(tool.finish().exitedWith(0));

  std::vector<std::string> texts = timedMessages(tool.err());
  ptrdiff_t named = indexOf(texts, fmt::format("port {} of ze-pheld is already in use by PID {} ({})", held,
                                               before.pid(), workerProcessName()));
  ptrdiff_t started = indexOf(texts, "Started process: ze-pheld");
  EXPECT_TRUE(named >= 0 && named < started) << tool.err();
  EXPECT_THAT(tool.err(), Not(HasSubstr(fmt::format("port {} of ze-late", late))));
  EXPECT_THAT(texts, Contains(fmt::format("ze-pheld not ready on port {} after 3s", held))) << tool.err();
  EXPECT_THAT(texts, Contains(fmt::format("ze-late not ready on port {} after 3s", late))) << tool.err();
  EXPECT_THAT(texts, Contains("Platform ready in Ts: 0 of 2 services ready, not ready: ze-late, ze-pheld"))
      << tool.err();
}

// A service may listen through a child, or a child of that child.
TEST_F(ReadinessTest, AServiceIsReadyWhenOneOfItsDescendantsListens) {
  int child = freePort();
  int grandchild = freePort();
  serviceRunning("child", child, fmt::format("'{}' serve {} 100 &\nwait", ZE_E2E_FAULT_WORKER, child));
  serviceRunning("grandchild", grandchild,
                 fmt::format("sh -c \"'{}' serve {} 100; true\" &\nwait", ZE_E2E_FAULT_WORKER, grandchild));
  RunningTool tool = startTool(ws, follow({"--ready-timeout", "5s"}));
  ASSERT_TRUE(tool.waitUntil([&] { return tool.err().find("Platform ready in") != std::string::npos; })) << tool.err();
  std::vector<std::string> texts = timedMessages(tool.err());
  EXPECT_THAT(texts, Contains("Platform ready in Ts: 2 of 2 services ready")) << tool.err();
  for (const auto& [name, port] : {std::pair{"ze-child", child}, std::pair{"ze-grandchild", grandchild}})
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&](const std::string& text) {
                              return std::regex_match(
                                  text, std::regex(fmt::format(R"({} ready on port {} after \d+\.\ds)", name, port)));
                            }))
        << name << "\n"
        << tool.err();
  tool.signal(SIGTERM);
  EXPECT_TRUE(tool.finish().exitedWith(0));
}

// A holder whose descriptors the tool may not read is not guessed at.
TEST_F(ReadinessTest, SaysPlainlyWhenItCannotTellWhoHoldsThePort) {
  if (::geteuid() != 0) GTEST_SKIP() << "a holder that the tool may not look at takes a second user, and root";
  int held = freePort();
  service("pheld", held, std::nullopt);
  RunningTool before = listener(held);
  const uid_t user = static_cast<uid_t>(200000 + ::getpid() % 50000);
  for (const auto& entry : fs::recursive_directory_iterator(ws.path()))
    ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
  ASSERT_EQ(::chown(ws.path().c_str(), user, user), 0);
  ToolOptions options = follow({"--ready-timeout", "200ms"});
  options.User = user;
  RunningTool tool = startTool(ws, options);
  ASSERT_TRUE(tool.waitUntil([&] { return tool.err().find("Platform ready in") != std::string::npos; })) << tool.err();
  EXPECT_THAT(timedMessages(tool.err()), Contains("Platform ready in Ts: 0 of 1 services ready, not ready: ze-pheld"))
      << tool.err();
  tool.signal(SIGTERM);
  EXPECT_TRUE(tool.finish().exitedWith(0));
  EXPECT_THAT(
      messages(tool.err()),
      Contains(fmt::format("port {} of ze-pheld is already in use by a process that cannot be identified", held)))
      << tool.err();
}

// What --follow says of the platform as a whole, one situation a row, each
// in a workspace of its own and all in a network of the test's own, so that
// the proxy's port is free unless the row runs something there. A service
// that ends is not waited for: the rows' timeout is far longer than the
// wait for their last line.
TEST_F(ReadinessTest, SaysOfEachSituationItsOwnLines) {
  struct Row {
    const char* Situation;
    const char* Auth;  // how ze-auth behaves: "ready", "never" or "exit 1"
    const char* Mail;
    bool ProxyRuns;
    const char* ReadyTimeout;
    std::vector<std::string> Lines;   // in this order, {auth} and {mail} their ports
    std::vector<std::string> Absent;  // no message holds these
  };
  const std::string notRunning = R"(Caddy is not running: start it with "caddy run" in bin/)";
  const std::vector<Row> rows = {
      {"every service ready, no proxy",
       "ready",
       "ready",
       false,
       "60s",
       {"Platform ready in Ts: 2 of 2 services ready", notRunning},
       {"http://localhost:8080/", "not ready"}},
      {"every service ready, the proxy answers",
       "ready",
       "ready",
       true,
       "60s",
       {"Platform ready in Ts: 2 of 2 services ready", "http://localhost:8080/auth -> :{auth}",
        "http://localhost:8080/mail -> :{mail}"},
       {"Caddy is not running"}},
      {"a service ends before it is ready",
       "ready",
       "exit 1",
       false,
       "60s",
       {"ze-mail ended before it was ready: exit status 1",
        "Platform ready in Ts: 1 of 2 services ready, not ready: ze-mail", notRunning},
       {"ze-mail not ready", "Not ready"}},
      {"a service ends before it is ready, the proxy answers",
       "exit 1",
       "ready",
       true,
       "60s",
       {"ze-auth ended before it was ready: exit status 1",
        "Platform ready in Ts: 1 of 2 services ready, not ready: ze-auth", "http://localhost:8080/auth -> :{auth}"},
       {"ze-auth not ready", notRunning}},
      {"a service never listens",
       "ready",
       "never",
       false,
       "500ms",
       {"ze-mail not ready on port {mail} after 500ms",
        "Platform ready in Ts: 1 of 2 services ready, not ready: ze-mail", notRunning},
       {"ended before"}},
  };
  FixedPorts network({proxyPort});
  if (!network.skipReason().empty()) GTEST_SKIP() << network.skipReason();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Situation);
    TempFolder folder = makeWorkspace();
    int auth = freePort();
    int mail = freePort();
    for (const auto& [name, port, how] : {std::tuple{"auth", auth, row.Auth}, std::tuple{"mail", mail, row.Mail}}) {
      std::string_view kind = how;
      writeFile(folder / fmt::format("bin/{}.json", name), fmt::format("{{\n  \"port\": {}\n}}", port));
      writeScript(folder / fmt::format("bin/ze-{}", name),
                  kind == "ready"   ? fmt::format("exec '{}' serve {} 0", ZE_E2E_FAULT_WORKER, port)
                  : kind == "never" ? std::string("exec sleep 30")
                                    : std::string(kind));
    }
    ASSERT_TRUE(builder::writeCaddyfile({{"auth", auth}, {"mail", mail}}, folder / "bin/Caddyfile"));
    std::optional<RunningTool> caddy;
    if (row.ProxyRuns) caddy.emplace(listener(proxyPort));
    ToolOptions options = follow({"--ready-timeout", row.ReadyTimeout});
    options.Path = (folder / "bin") + ":/usr/bin:/bin";
    RunningTool tool = startTool(folder, options);
    auto line = [&](const std::string& text) {
      return fmt::format(fmt::runtime(text), fmt::arg("auth", auth), fmt::arg("mail", mail));
    };
    const std::string last = line(row.Lines.back());
    ASSERT_TRUE(tool.waitUntil([&] { return indexOf(timedMessages(tool.err()), last) >= 0; })) << tool.err();
    tool.signal(SIGTERM);
    EXPECT_TRUE(tool.finish().exitedWith(0));
    std::vector<std::string> texts = timedMessages(tool.err());
    std::ptrdiff_t previous = -1;
    for (const auto& expected : row.Lines) {
      std::ptrdiff_t at = indexOf(texts, line(expected));
      EXPECT_GT(at, previous) << line(expected) << "\n" << tool.err();
      previous = std::max(previous, at);
    }
    for (const auto& absent : row.Absent) EXPECT_THAT(tool.err(), Not(HasSubstr(line(absent)))) << tool.err();
    EXPECT_EQ(countOf(texts, line(row.Lines.front())), 1U) << tool.err();
  }
}

// A proxy file edited by hand: a line of 50,000 blanks, path and proxy
// lines as long, escape sequences in a path. The tool goes on supervising,
// shows the routes it can read with their control characters escaped, and
// stops on the signal as ever.
TEST_F(ReadinessTest, ShowsTheRoutesOfAHostileProxyFileEscapedAndGoesOn) {
  auto caddy = proxy();
  if (!caddy) GTEST_SKIP() << network_->skipReason();
  int auth = freePort();
  service("auth", auth, 0);
  const std::string longPath = "/" + std::string(50000, 'p');
  writeFile(ws / "bin/Caddyfile",
            std::string(50000, ' ') + "\n:8080 {\n\troute {\n\t\t@auth {\n\t\t\tpath /auth*\n\t\t}\n" +
                fmt::format("\t\treverse_proxy @auth localhost:{}\n", auth) + "\t\t@long {\n\t\t\tpath " + longPath +
                "*\n\t\t}\n\t\treverse_proxy @long " + std::string(50000, 'h') + ":46999\n" +
                "\t\t@x {\n\t\t\tpath /\x1b]52;c;aGk=\a*\n\t\t}\n\t\treverse_proxy @x localhost:46998\n\t}\n}\n");
  RunningTool tool = startTool(ws, follow({}));
  ASSERT_TRUE(tool.waitUntil([&] { return tool.err().find(":46998\n") != std::string::npos; }))
      << tool.err().substr(0, 2000);
  std::vector<std::string> texts = messages(tool.err());
  EXPECT_THAT(texts, Contains(fmt::format("http://localhost:8080/auth -> :{}", auth)));
  EXPECT_THAT(texts, Contains("http://localhost:8080" + longPath + " -> :46999"));
  EXPECT_THAT(texts, Contains("http://localhost:8080/\\x1b]52;c;aGk=\\a -> :46998"));
  EXPECT_EQ(tool.err().find_first_of("\x1b\a"), std::string::npos) << "a control character reached the terminal raw";
  tool.signal(SIGTERM);
  ToolExit end = tool.finish();
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
}

}  // namespace
}  // namespace ze::e2e

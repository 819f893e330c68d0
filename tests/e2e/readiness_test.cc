// `ze-local localrun --follow` and the port table end to end: a real
// service that listens on its configured port (itself or through a
// descendant) is found ready, one that never listens is named when the wait
// is over, also when another process listens there, and the proxy's routes
// are shown then.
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

namespace ze::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A loopback port that nothing listens on now: the system picks it.
int freePort() {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("freePort: no port");
  ::close(sock);
  return ntohs(address.sin_port);
}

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

  void caddyfile(const builder::ServicePorts& routes) const {
    makeFolder(ws / "bin");
    ASSERT_TRUE(builder::writeCaddyfile(routes, ws / "bin/Caddyfile"));
  }

  TempFolder ws = makeWorkspace();
};

TEST_F(ReadinessTest, FindsAListeningServiceReadyNamesOneThatNeverListensAndShowsTheRoutes) {
  int auth = freePort();
  int quiet = freePort();
  service("auth", auth, 300);
  service("quiet", quiet, std::nullopt);
  writeScript(ws / "bin/ze-noport", "exec sleep 30");
  caddyfile({{"auth", auth}, {"quiet", quiet}});
  RunningTool tool = startTool(ws, follow({"--ready-timeout", "1500ms"}));
  ASSERT_TRUE(tool.waitUntil([&] { return tool.err().find(":" + std::to_string(quiet) + "\n") != std::string::npos; }))
      << tool.err();
  std::vector<std::string> texts = messages(tool.err());
  auto ready = std::find_if(texts.begin(), texts.end(), [&](const std::string& text) {
    return std::regex_match(text, std::regex(fmt::format(R"(ze-auth ready on port {} after \d+\.\ds)", auth)));
  });
  ASSERT_NE(ready, texts.end()) << tool.err();
  ptrdiff_t readyAt = ready - texts.begin();
  ptrdiff_t gaveUp = indexOf(texts, fmt::format("ze-quiet not ready on port {} after 1.5s", quiet));
  ptrdiff_t named = indexOf(texts, "Not ready after 1.5s: ze-quiet");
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
  int auth = freePort();
  int mail = freePort();
  service("auth", auth, 0);
  service("mail", mail, 200);
  caddyfile({{"auth", auth}, {"mail", mail}});
  RunningTool tool = startTool(ws, follow({}));
  ASSERT_TRUE(tool.waitUntil([&] { return tool.err().find(":" + std::to_string(mail) + "\n") != std::string::npos; }))
      << tool.err();
  std::vector<std::string> texts = messages(tool.err());
  EXPECT_THAT(texts, Contains("All services with a port are ready")) << tool.err();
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
  ASSERT_TRUE(tool.waitUntil([&] { return tool.err().find("Not ready after") != std::string::npos; })) << tool.err();
  tool.signal(SIGTERM);
  EXPECT_TRUE(tool.finish().exitedWith(0));

  std::vector<std::string> texts = messages(tool.err());
  ptrdiff_t named = indexOf(texts, fmt::format("port {} of ze-pheld is already in use by PID {} ({})", held,
                                               before.pid(), workerProcessName()));
  ptrdiff_t started = indexOf(texts, "Started process: ze-pheld");
  EXPECT_TRUE(named >= 0 && named < started) << tool.err();
  EXPECT_THAT(tool.err(), Not(HasSubstr(fmt::format("port {} of ze-late", late))));
  EXPECT_THAT(texts, Contains(fmt::format("ze-pheld not ready on port {} after 3s", held))) << tool.err();
  EXPECT_THAT(texts, Contains(fmt::format("ze-late not ready on port {} after 3s", late))) << tool.err();
  EXPECT_THAT(texts, Contains("Not ready after 3s: ze-late, ze-pheld")) << tool.err();
}

// A service may listen through a child, or a child of that child.
TEST_F(ReadinessTest, AServiceIsReadyWhenOneOfItsDescendantsListens) {
  int child = freePort();
  int grandchild = freePort();
  serviceRunning("child", child, fmt::format("'{}' serve {} 100 &\nwait", ZE_E2E_FAULT_WORKER, child));
  serviceRunning("grandchild", grandchild,
                 fmt::format("sh -c \"'{}' serve {} 100; true\" &\nwait", ZE_E2E_FAULT_WORKER, grandchild));
  RunningTool tool = startTool(ws, follow({"--ready-timeout", "5s"}));
  ASSERT_TRUE(awaitMessage(tool, "All services with a port are ready")) << tool.err();
  std::vector<std::string> texts = messages(tool.err());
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
  ASSERT_TRUE(awaitMessage(tool, "Not ready after 200ms: ze-pheld")) << tool.err();
  tool.signal(SIGTERM);
  EXPECT_TRUE(tool.finish().exitedWith(0));
  EXPECT_THAT(
      messages(tool.err()),
      Contains(fmt::format("port {} of ze-pheld is already in use by a process that cannot be identified", held)))
      << tool.err();
}

// A proxy file edited by hand: a line of 50,000 blanks, path and proxy
// lines as long, escape sequences in a path. The tool goes on supervising,
// shows the routes it can read with their control characters escaped, and
// stops on the signal as ever.
TEST_F(ReadinessTest, ShowsTheRoutesOfAHostileProxyFileEscapedAndGoesOn) {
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

// `ze-local localrun --follow` and the port table end to end: a real
// service that listens on its configured port is found ready, one that
// never listens is named when the wait is over, and the proxy's routes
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
#include <regex>
#include <sstream>

namespace ze::e2e {
namespace {

using ::testing::Contains;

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

}  // namespace
}  // namespace ze::e2e

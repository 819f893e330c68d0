// ze-local dashboard end to end: a real localrun with stand-in services,
// the dashboard as a user starts it, plain HTTP for what the guard refuses,
// and headless Chromium for the page itself.
#include "json/reader.h"
#include "support/shell_command.h"
#include "tool_runner.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>

namespace ze::e2e {
namespace {

using ::testing::HasSubstr;
using ze::testing::haveProgram;

// Folder that holds drive.mjs and its node_modules. The browser test looks in it to decide whether
// it can run, and then starts the script from it.
const std::string browserDriver = std::string(ZE_TEST_SOURCE_DIR) + "/support/dashboard_browser";
constexpr const char* chromium = "/usr/bin/chromium";

// Each test follows the same path: write ze-* scripts into the workspace's bin, start localrun
// there, wait for its control socket, start the dashboard, then wait for its URL, which carries
// the token. The order matters, because a dashboard started with no localrun in the workspace
// exits with status 1. The dashboard's answers are then compared with what `status --json` says
// through control() and pids().
class DashboardTest : public ::testing::Test {
 protected:
  // The folder has to exist before sleeper() or a test writes a service script into it.
  void SetUp() override { makeFolder(ws / "bin"); }

  // With exec, sleep takes the place of the shell, so the service is one process whose pid stays
  // the same and a signal reaches it directly.
  void sleeper(const std::string& name) const { writeScript(ws / ("bin/" + name), "exec sleep 60"); }

  RunningTool localrun(std::vector<std::string> flags = {}) const {
    return startTool(ws, localrunWith(ws, std::move(flags)));
  }

  // False means the wait ended without the socket, so callers assert on the result and print
  // localrun's stderr.
  bool awaitSocket(RunningTool& run) const {
    return run.waitUntil([&] { return entryExists(ws / ".ze-local/control.sock"); });
  }

  // The entries of more go after --listen. The path argument is the PATH the tool sees, which lets
  // a test put its own xdg-open ahead of the system's.
  RunningTool dashboard(const std::string& listen, std::vector<std::string> more = {},
                        const std::string& path = "/usr/bin:/bin") const {
    ToolOptions options;
    options.Args = {"dashboard", "--listen", listen};
    options.Args.insert(options.Args.end(), more.begin(), more.end());
    options.Path = path;
    return startTool(ws, options);
  }

  // The URL the dashboard printed, once it has.
  std::string awaitURL(RunningTool& board) const {
    std::smatch match;
    static const std::regex line(R"(Dashboard: (http://[^\s]+/\?token=([0-9a-f]{64}))\n)");
    board.waitUntil([&] { return std::regex_search(board.out(), match, line); });
    std::string out = board.out();
    // An smatch keeps iterators into the string it searched, so the search is repeated on the
    // local copy, which outlives the read of match[1]. When the line never came, the result is an
    // empty string, which callers check for.
    return std::regex_search(out, match, line) ? match[1].str() : "";
  }

  // Runs one command to its end, for at most 20 seconds, unlike localrun() and dashboard(), which
  // return while the program still runs.
  ToolResult control(std::vector<std::string> args) const {
    ToolOptions options;
    options.Args = std::move(args);
    options.Path = "/usr/bin:/bin";
    return runTool(ws, options, std::chrono::seconds(20));
  }

  // Maps each service's name to its pid as localrun reports it now. Every call runs the CLI again,
  // so two calls can be compared to see whether a service was restarted.
  std::map<std::string, pid_t> pids() const {
    std::map<std::string, pid_t> found;
    ToolResult status = control({"status", "--json"});
    auto document = json::parse(status.Out);
    // Output that does not parse gives an empty map. The callers' at("ze-mail") then throws, which
    // gtest reports as a failure.
    if (!document) return found;
    for (const auto& service : document->find("services")->asArray()) {
      const json::Value* pid = service.find("pid");
      // A pid that is not a number is stored as 0, which no running service has, so a caller can
      // test for a value above 0.
      found[service.find("name")->asString()] = pid->isNumber() ? static_cast<pid_t>(pid->asNumber()) : 0;
    }
    return found;
  }

  // gtest builds a new fixture for each test, so no two tests share a workspace. As a member it
  // also outlives the RunningTool objects local to a test body.
  TempFolder ws = makeWorkspace();
};

std::string tokenOf(const std::string& url) { return url.substr(url.find("token=") + 6); }

TEST_F(DashboardTest, RefusesRequestsWithoutTheTokenFromAForeignHostOrAForeignOrigin) {
  sleeper("ze-mail");
  RunningTool run = localrun();
  ASSERT_TRUE(awaitSocket(run)) << run.err();
  int port = freePort();
  RunningTool board = dashboard(fmt::format("127.0.0.1:{}", port));
  std::string url = awaitURL(board);
  ASSERT_FALSE(url.empty()) << board.out() << board.err();
  // The expected URL is built from the token just read, so this checks everything around it:
  // loopback address, chosen port, and nothing after the token.
  EXPECT_EQ(url, fmt::format("http://127.0.0.1:{}/?token={}", port, tokenOf(url)));
  const std::string token = tokenOf(url);
  const std::string ownHost = fmt::format("127.0.0.1:{}", port);
  const std::string ownOrigin = "http://" + ownHost;

  struct Case {
    std::string Name;
    std::string Method;
    std::string Path;
    httplib::Headers Headers;
    int Status;
  };
  const std::vector<Case> cases = {
      {"no token", "GET", "/api/status", {}, 403},
      {"no token, page", "GET", "/", {}, 403},
      {"a wrong token", "GET", "/api/status", {{"X-ZE-Token", std::string(64, '0')}}, 403},
      {"a wrong cookie", "GET", "/api/status", {{"Cookie", "ze_token=" + std::string(64, 'a')}}, 403},
      {"a foreign Host",
       "GET",
       "/api/status",
       {{"X-ZE-Token", token}, {"Host", "evil.example:" + std::to_string(port)}},
       403},
      {"a rebinding Host", "GET", "/?token=" + token, {{"Host", fmt::format("attacker.test:{}", port)}}, 403},
      {"another port in Host", "GET", "/api/status", {{"X-ZE-Token", token}, {"Host", "localhost:1"}}, 403},
      {"a foreign Origin",
       "POST",
       "/api/services/mail/restart",
       {{"Cookie", "ze_token=" + token}, {"Origin", "http://evil.example"}},
       403},
      {"no Origin with the cookie alone", "POST", "/api/services/mail/stop", {{"Cookie", "ze_token=" + token}}, 403},
      {"the header token", "GET", "/api/status", {{"X-ZE-Token", token}}, 200},
      {"localhost", "GET", "/api/status", {{"X-ZE-Token", token}, {"Host", "localhost:" + std::to_string(port)}}, 200},
      {"the cookie", "GET", "/api/status", {{"Cookie", "other=1; ze_token=" + token}}, 200},
      {"an unknown service", "POST", "/api/services/nosuch/start", {{"X-ZE-Token", token}, {"Origin", ownOrigin}}, 400},
  };
  // The control socket can exist before the service does. Without this wait, mailBefore could be
  // read before ze-mail has a pid, and the later comparison would prove nothing.
  ASSERT_TRUE(run.waitUntil([&] { return run.err().find("Started process: ze-mail") != std::string::npos; }))
      << run.err();
  const pid_t mailBefore = pids().at("ze-mail");
  httplib::Client client("127.0.0.1", port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto answer = c.Method == "GET" ? client.Get(c.Path, c.Headers) : client.Post(c.Path, c.Headers, "", "text/plain");
    // An empty answer is a transport error, not an HTTP status. The test stops here because the
    // lines below dereference it.
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, c.Status) << answer->body;
    // Checked for every case, so the refusals must carry the security headers too, not only the
    // pages that are served.
    EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_THAT(answer->get_header_value("Content-Security-Policy"),
                HasSubstr("default-src 'self'; script-src 'self' 'unsafe-inline'"));
  }
  // The service runs as it did: none of the refused restarts or stops reached localrun.
  EXPECT_GT(mailBefore, 0);
  EXPECT_EQ(pids().at("ze-mail"), mailBefore);

  // First load: the page, and the token as a strict, HttpOnly cookie.
  auto page = client.Get("/?token=" + token);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->get_header_value("Set-Cookie"),
              ::testing::AllOf(HasSubstr("ze_token=" + token), HasSubstr("HttpOnly"), HasSubstr("SameSite=Strict")));
  // The page may name no script, link or import on another host, so it works offline and within
  // its own default-src 'self'.
  EXPECT_THAT(page->body, ::testing::AllOf(HasSubstr("<table"), HasSubstr("<th"), Not(HasSubstr("src=\"http")),
                                           Not(HasSubstr("href=\"http")), Not(HasSubstr("@import"))));

  // The status read-out is status --json's document.
  auto status = client.Get("/api/status", {{"X-ZE-Token", token}});
  ASSERT_TRUE(status);
  auto document = json::parse(status->body);
  ASSERT_TRUE(document) << status->body;
  // The document's top-level pid is localrun's own, which ties the answer to the run this test
  // started.
  EXPECT_EQ(document->find("pid")->asNumber(), run.pid());

  // A POST from the page's own origin acts, through the same control as the CLI.
  pid_t before = pids().at("ze-mail");
  // The same cookie got 403 in the table when it came without an Origin. Adding the page's own
  // origin is what turns the refusal into a 200.
  auto restarted = client.Post("/api/services/mail/restart", {{"Cookie", "ze_token=" + token}, {"Origin", ownOrigin}},
                               "", "text/plain");
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->status, 200) << restarted->body;
  EXPECT_THAT(restarted->body, HasSubstr("\"restarted\""));
  // The pid is read right after the answer, with no wait, so the 200 must not arrive before the
  // new process is in place.
  EXPECT_NE(pids().at("ze-mail"), before);

  // A body over the bound is refused before any handler runs.
  auto large =
      client.Post("/api/services/mail/restart", {{"X-ZE-Token", token}}, std::string(64 << 10, 'x'), "text/plain");
  ASSERT_TRUE(large);
  // The token is valid and the body is 64 << 10 = 65536 bytes, so the size is what is refused
  // here.
  EXPECT_EQ(large->status, 413);
  board.signal(SIGTERM);
  EXPECT_TRUE(board.finish().exitedWith(0)) << board.err();
}

// The limit is seen from outside, by counting the sockets among the dashboard's open descriptors
// in /proc while more clients than it may hold stay connected.
TEST_F(DashboardTest, HoldsAtMostSixtyFourConnections) {
  sleeper("ze-mail");
  RunningTool run = localrun();
  ASSERT_TRUE(awaitSocket(run)) << run.err();
  int port = freePort();
  RunningTool board = dashboard(fmt::format("127.0.0.1:{}", port));
  ASSERT_FALSE(awaitURL(board).empty()) << board.err();
  // Clients that connect and send nothing: 64 for the server and a few for
  // the listening socket's backlog (httplib asks for 5), so that every
  // connect completes at once. Each sends a byte of a request line now and
  // then, slower than any real client, so that the server's read timeout
  // (5 s) does not drop them while the test looks.
  std::vector<int> idle;
  auto trickle = [&] {
    // MSG_NOSIGNAL keeps a connection the server has closed from killing the test with SIGPIPE,
    // and MSG_DONTWAIT keeps a full buffer from blocking it. The result is ignored, since a
    // dropped client shows up in the socket count.
    for (int fd : idle) (void)::send(fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  // 68 is the 64 the server may hold plus 4 left waiting in the backlog.
  for (int i = 0; i < 68; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    idle.push_back(fd);
    // Called on every round so that the first connections do not time out while the later ones are
    // being made.
    trickle();
  }
  // The sockets the dashboard holds: its listening one, the accepted ones,
  // and at times one to the control socket.
  auto socketsHeld = [&] {
    size_t sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", board.pid()))) {
      std::error_code error;
      // A descriptor can close between the listing and this read. The error_code overload turns
      // that into a skipped entry instead of an exception.
      auto target = std::filesystem::read_symlink(entry.path(), error);
      // For a socket the link reads like socket:[12345]; files and pipes have other prefixes.
      if (!error && target.string().starts_with("socket:")) ++sockets;
    }
    // waitUntil polls through this function, so each look at the count also keeps the idle clients
    // alive.
    trickle();
    return sockets;
  };
  // 65 is the listening socket plus 64 accepted ones. A connection to the control socket can make
  // it 66, so the check after this one fails only from 67 on. A server without a bound would reach
  // 69 with these 68 clients.
  ASSERT_TRUE(board.waitUntil([&] { return socketsHeld() >= 65; }, std::chrono::seconds(20))) << socketsHeld();
  // Long enough for an unbounded server to take the rest of the backlog.
  EXPECT_FALSE(board.waitUntil([&] { return socketsHeld() > 66; }, std::chrono::milliseconds(1000))) << socketsHeld();
  // Closing the clients first gives the server's pending reads an end of file, so they need not
  // run into their timeout during the shutdown.
  for (int fd : idle) ::close(fd);
  board.signal(SIGTERM);
  EXPECT_TRUE(board.finish(std::chrono::seconds(15)).exitedWith(0)) << board.err();
}

TEST_F(DashboardTest, EndsWithLocalrunAndRefusesToStartWithoutOne) {
  // No localrun: status's message and status 1.
  ToolOptions options;
  options.Args = {"dashboard", "--listen", fmt::format("127.0.0.1:{}", freePort())};
  options.Path = "/usr/bin:/bin";
  ToolResult alone = runTool(ws, options);
  EXPECT_TRUE(alone.Exit.exitedWith(1)) << alone.Exit.describe();
  EXPECT_EQ(alone.Err, fmt::format("No localrun runs in {}\n", ws.path()));
  EXPECT_EQ(alone.Out, "");

  sleeper("ze-mail");
  RunningTool run = localrun();
  ASSERT_TRUE(awaitSocket(run)) << run.err();
  // A wildcard address is warned about; the URL still names loopback.
  int port = freePort();
  RunningTool board = dashboard(fmt::format("0.0.0.0:{}", port));
  std::string url = awaitURL(board);
  EXPECT_THAT(url, ::testing::StartsWith(fmt::format("http://127.0.0.1:{}/?token=", port)));
  EXPECT_THAT(board.err(), HasSubstr("Warning: the dashboard listens on 0.0.0.0"));
  // --open hands the URL to xdg-open.
  makeFolder(ws / "tools");
  // The URL is written to a temporary name and then renamed, so the file the test polls for
  // appears only once it is complete. printf '%s' adds no newline, which the exact comparison
  // below relies on.
  writeScript(ws / "tools/xdg-open",
              fmt::format("printf '%s' \"$1\" > '{}/opened.tmp' && mv '{}/opened.tmp' '{}/opened'", ws.path(),
                          ws.path(), ws.path()));
  // The tools folder comes first in PATH, so the script wins over an xdg-open installed in
  // /usr/bin.
  RunningTool opened = dashboard(fmt::format("127.0.0.1:{}", freePort()), {"--open"}, ws / "tools" + ":/usr/bin:/bin");
  std::string openedURL = awaitURL(opened);
  ASSERT_FALSE(openedURL.empty()) << opened.err();
  ASSERT_TRUE(opened.waitUntil([&] { return entryExists(ws / "opened"); })) << opened.err();
  EXPECT_EQ(readFile(ws / "opened").value_or(""), openedURL);

  // Both end with the run.
  run.signal(SIGTERM);
  // Only localrun is signalled. The two dashboards get no signal, so their exit with status 0 has
  // to come from noticing that the run is over.
  EXPECT_TRUE(run.finish().exitedWith(0));
  EXPECT_TRUE(board.finish().exitedWith(0)) << board.err();
  EXPECT_TRUE(opened.finish().exitedWith(0)) << opened.err();
}

// The server is a program of its own, found from ze-local's folder; a
// ze-local copied without it says where it looked, and the server program
// run by hand says what to run instead.
TEST_F(DashboardTest, WithoutItsServerProgramSaysWhereItLooked) {
  sleeper("ze-mail");
  RunningTool run = localrun();
  ASSERT_TRUE(awaitSocket(run)) << run.err();
  // The copy stands alone in solo/bin, so neither the folder beside it nor solo/libexec/ze-local
  // holds the server program. A localrun is already running, so its absence cannot be the error
  // reported instead.
  copyFile(toolBinary(), ws / "solo/bin/ze-local", 0755);
  RunningTool alone =
      startCommand(ws, {ws / "solo/bin/ze-local", "dashboard", "--listen", fmt::format("127.0.0.1:{}", freePort())},
                   ".", "/usr/bin:/bin");
  EXPECT_TRUE(alone.finish().exitedWith(1));
  EXPECT_EQ(alone.err(), fmt::format("Error: the dashboard's server program is missing (looked for "
                                     "{0}/solo/bin/ze-local-dashboard and {0}/solo/libexec/ze-local/"
                                     "ze-local-dashboard): reinstall ze-local\n",
                                     ws.path()));
  EXPECT_EQ(alone.out(), "");

  std::string server = toolBinary().substr(0, toolBinary().rfind('/')) + "/ze-local-dashboard";
  // No arguments, a port that is not a number, and an extra --close all get the same message and
  // status 2. Each list is taken by value because the program's path is put in front of it.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {ws.path(), "127.0.0.1", "port"}, {ws.path(), "127.0.0.1", "45999", "--close"}}) {
    args.insert(args.begin(), server);
    RunningTool byHand = startCommand(ws, args, ".", "/usr/bin:/bin");
    EXPECT_TRUE(byHand.finish().exitedWith(2));
    EXPECT_EQ(byHand.err(), "ze-local-dashboard is started by `ze-local dashboard`; run that instead\n");
  }
  run.signal(SIGTERM);
  EXPECT_TRUE(run.finish().exitedWith(0));
}

TEST_F(DashboardTest, BadListenAddressIsRefused) {
  // In order: no colon, an empty port, a port above 65535, IPv6 without brackets, an unclosed
  // bracket, and a port that is not a number. No localrun runs here, so the address must be
  // refused before one is looked for.
  for (std::string listen : {"45999", "127.0.0.1:", "127.0.0.1:70000", "::1:80", "[::1:80", "host:port"}) {
    SCOPED_TRACE(listen);
    ToolOptions options;
    options.Args = {"dashboard", "--listen", listen};
    ToolResult result = runTool(ws, options);
    EXPECT_TRUE(result.Exit.exitedWith(1));
    EXPECT_THAT(result.Err, HasSubstr("invalid --listen"));
  }
}

TEST_F(DashboardTest, BrowserShowsTheServicesTheirEndsARestartAndLogsAsText) {
  // Checked before anything is started, so a machine without these tools reports a skip and not a
  // failure.
  if (!haveProgram("node") || !std::filesystem::exists(chromium) ||
      !std::filesystem::exists(browserDriver + "/node_modules/puppeteer-core"))
    GTEST_SKIP() << "node, Chromium (/usr/bin/chromium) or npm's puppeteer-core is missing "
                    "(scripts/install-deps.sh installs them)";
  sleeper("ze-mail");
  sleeper("ze-auth");
  // The service prints markup on purpose: a page that put log lines in as HTML would show bold
  // text and set window.zeInjected.
  writeScript(ws / "bin/ze-web",
              "echo 'starting <b>bold</b>'\necho '<script>window.zeInjected = true</script>'\nexec sleep 60");
  writeFile(ws / "bin/web.json", fmt::format("{{\"port\": {}}}", freePort()));
  RunningTool run = localrun({"--logs"});
  ASSERT_TRUE(awaitSocket(run)) << run.err();
  int port = freePort();
  RunningTool board = dashboard(fmt::format("127.0.0.1:{}", port));
  std::string url = awaitURL(board);
  ASSERT_FALSE(url.empty()) << board.err();

  // Kept after the test, for the README's picture.
  std::string screenshot = ::testing::TempDir() + "ze-local-dashboard.png";
  RunningTool driver = startCommand(
      ws, {"node", browserDriver + "/drive.mjs", url, screenshot, "ze-auth", "ze-mail", "ze-web"}, "", "/usr/bin:/bin");
  ToolExit driven = driver.finish(std::chrono::seconds(90));
  ASSERT_TRUE(driven.exitedWith(0)) << driven.describe() << "\n" << driver.err() << driver.out();
  size_t at = driver.out().find("RESULT ");
  ASSERT_NE(at, std::string::npos) << driver.out();
  // The 7 characters of "RESULT " are skipped and all the remaining output is parsed, so the JSON
  // has to be the last thing the driver prints.
  auto result = json::parse(driver.out().substr(at + 7));
  ASSERT_TRUE(result) << driver.out();
  std::cout << "Screenshot of the dashboard: " << screenshot << "\n";

  std::vector<std::string> listed;
  for (const auto& name : result->find("listed")->asArray()) listed.push_back(name.asString());
  // The order counts too: ze-mail was written first, yet the page must list the names
  // alphabetically.
  EXPECT_EQ(listed, (std::vector<std::string>{"ze-auth", "ze-mail", "ze-web"}));
  std::vector<std::string> headers;
  for (const auto& name : result->find("headers")->asArray()) headers.push_back(name.asString());
  EXPECT_THAT(headers, ::testing::ElementsAre("Service", "State", "PID", "Port", "Ready", "Uptime", "Restarts",
                                              "Last end", "Actions"));
  EXPECT_THAT(result->find("endedBadge")->find("text")->asString(), ::testing::StartsWith("ended"));
  EXPECT_THAT(result->find("endedBadge")->find("className")->asString(), HasSubstr("bad"));
  // The page's PID after the click is the one status --json gives.
  std::string newPid = result->find("newPid")->asString();
  EXPECT_NE(newPid, result->find("oldPid")->asString());
  EXPECT_EQ(std::to_string(pids().at("ze-mail")), newPid);
  const json::Value* log = result->find("log");
  ASSERT_TRUE(log && log->isObject()) << driver.out();
  EXPECT_THAT(log->find("text")->asString(), HasSubstr("<script>window.zeInjected = true</script>"));
  EXPECT_THAT(log->find("text")->asString(), HasSubstr("starting <b>bold</b>"));
  // The two lines above show that the markup arrived as characters. Zero elements and an unset
  // flag show that the browser built nothing from it and ran no script.
  EXPECT_EQ(log->find("elements")->asNumber(), 0);
  EXPECT_FALSE(log->find("injected")->asBool());
  EXPECT_TRUE(entryExists(screenshot));
  // The other tests stop the dashboard with SIGTERM; Ctrl-C's signal must end it with status 0 as
  // well.
  board.signal(SIGINT);
  EXPECT_TRUE(board.finish().exitedWith(0)) << board.err();
}

}  // namespace
}  // namespace ze::e2e

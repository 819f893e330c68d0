// `ze-local localbuild` end to end, with real parts: an HTTPS forge on
// loopback with a certificate authority made for the run, bare git
// repositories cloned by the real git, Go services built by the real
// `go build`, and the real Caddy in front of the services started by
// `ze-local localrun`. Only `flutter` and `swagger2pdf` are stand-ins.
#include "fixed_ports.h"
#include "fixtures/forge/forge_server.h"
#include "tool_runner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

namespace ze::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string platformDir = ZE_TEST_SOURCE_DIR "/fixtures/platform";
constexpr auto buildDeadline = std::chrono::seconds(180);
// The fixed ports of a running platform: Caddy's (from the proxy file), its
// admin endpoint's, and the first service's.
constexpr int caddyPort = 8080;
constexpr int caddyAdminPort = 2019;
constexpr int firstServicePort = 46000;

bool haveProgram(const std::string& name) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

// The lines of `text` that `localbuild` itself prints (children's output left out).
std::vector<std::string> ownLines(const std::string& text) {
  static const std::vector<std::string> prefixes = {"localbuild called", "Repository", "Binaries", "Running command:",
                                                    "Command ", "looking for config file:", "Error:"};
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool own = std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return line.starts_with(p); }) ||
               line.ends_with(" is a service, setting port.");
    if (own) lines.push_back(line);
  }
  return lines;
}

class LocalbuildTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certsDir_ = new std::string(testing::makeTempDir());
    certError_ = new std::string(testing::makeForgeCertificates(*certsDir_));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*certsDir_);
    delete certsDir_;
    delete certError_;
  }

  void SetUp() override {
    ASSERT_EQ(*certError_, "");
    for (const char* program : {"git", "go"})
      if (!haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    ws_.makeFolder("forge");
    ws_.makeFolder("work");
  }

  // Makes a bare repository of `kind` (see make-repo.sh) and adds its
  // forge-shaped element to the listing.
  void addRepo(const std::string& name, const std::string& kind) {
    std::string cmd = fmt::format("'{}/make-repo.sh' '{}' '{}' '{}'", platformDir, ws_.path("git"), name, kind);
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char url[4096] = {};
    ASSERT_NE(std::fgets(url, sizeof url, pipe), nullptr) << "make-repo.sh failed for " << name;
    ASSERT_EQ(::pclose(pipe), 0);
    std::string cloneURL = std::string(url).substr(0, std::strlen(url) - 1);
    addElement(name, cloneURL);
  }

  void addElement(const std::string& name, const std::string& cloneURL) {
    elements_.push_back(fmt::format(
        R"({{"id": {0}, "owner": {{"login": "core", "id": 1}}, "name": "{1}", "full_name": "core/{1}", )"
        R"("description": "", "private": false, "fork": false, "html_url": "https://forge.invalid/core/{1}", )"
        R"("ssh_url": "git@forge.invalid:core/{1}.git", "clone_url": "{2}", "default_branch": "main"}})",
        elements_.size() + 1, name, cloneURL));
  }

  void startForge(const std::vector<std::string>& flags = {}) {
    std::string json = fmt::format("[{}]", fmt::join(elements_, ", "));
    ASSERT_EQ(forge_.start(testing::ForgeCertificates{*certsDir_}, ws_.path("forge"), json, flags), "");
    ws_.writeFile("home/.ze-local.yaml", fmt::format("server: {}\n", forge_.server()));
  }

  ToolOptions toolOptions(std::vector<std::string> args, std::string cwd = "work") const {
    ToolOptions options;
    options.Args = std::move(args);
    options.Cwd = std::move(cwd);
    options.Path = fmt::format("{}/stand-ins:/usr/local/bin:/usr/bin:/bin", platformDir);
    options.Env = {{"SSL_CERT_FILE", *certsDir_ + "/ca.pem"},
                   {"GOCACHE", ZE_E2E_GO_CACHE},
                   {"GOPATH", ws_.path("gopath")},
                   {"GOFLAGS", "-mod=mod"},
                   {"GOPROXY", "off"},
                   {"GOTOOLCHAIN", "local"}};
    return options;
  }

  ToolResult localbuild() { return runTool(ws_, toolOptions({"localbuild"}), buildDeadline); }

  std::string file(const std::string& relative) const { return ws_.readFile("work/" + relative).value_or("<missing>"); }
  bool exists(const std::string& relative) const { return ws_.exists("work/" + relative); }

  static std::string caddyfile(const std::vector<std::pair<std::string, int>>& routes) {
    std::string text = "{\n\t# Global options\n}\n\n:8080 {\n\troot * ./web\n\tfile_server\n\troute {\n";
    for (const auto& [path, port] : routes)
      text += fmt::format("\n\t\t@{0} {{\n\t\t\tpath /{0}*\n\t\t}}\n\t\treverse_proxy @{0} localhost:{1}\n\t\t", path, port);
    return text + "\n\t}\n}\n";
  }

  Workspace ws_;
  testing::ForgeServer forge_;
  std::vector<std::string> elements_;
  static std::string* certsDir_;
  static std::string* certError_;
};

std::string* LocalbuildTest::certsDir_ = nullptr;
std::string* LocalbuildTest::certError_ = nullptr;

// Two services, a front end, and names that must be skipped: ports in list
// order, configs and PDFs in bin/, both routes, the skipped ones announced
// in both passes and never cloned.
TEST_F(LocalbuildTest, BuildsServicesAndFrontEndAndSkipsExcludedNames) {
  addRepo("ze-auth", "service");
  addRepo("ze-lib-common", "module-noconfig");
  addRepo("ze-peer", "service");
  addRepo("ze-web", "web");
  addRepo("ze-old-deprecated", "web");
  addElement("ze-docs", "file:///nonexistent/ze-docs.git");
  addElement("../escape", "file:///nonexistent/escape.git");
  addElement("-evil", "file:///nonexistent/evil.git");
  addElement("ze-flag", "--upload-pack=touch /tmp/pwned");
  // JSON escapes: the name holds newlines and tabs that would add directives to the proxy file.
  addElement("ze-route\\n\\t}\\n\\troute", "file:///nonexistent/route.git");
  startForge();

  ToolResult result = localbuild();
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe() << result.Err;
  auto lines = ownLines(result.Out);
  EXPECT_EQ(lines.at(0), "localbuild called");
  EXPECT_EQ(lines.at(1), "Repository deleted successfully");
  EXPECT_EQ(lines.at(2), "Binaries deleted successfully");
  EXPECT_EQ(lines.at(3), "Repository : ze-auth");
  EXPECT_THAT(lines.at(4), ::testing::MatchesRegex("Running command: git \\[clone file://.*/ze-auth.git\\] in folder src"));
  for (const char* name : {"ze-lib-common", "ze-old-deprecated", "ze-docs", "../escape", "-evil", "ze-flag"}) {
    EXPECT_THAT(result.Out, HasSubstr(fmt::format("Repository : {}\n", name)));
    EXPECT_THAT(result.Out, HasSubstr(fmt::format("Repository: {}\n", name)));
  }
  EXPECT_THAT(result.Out, Not(HasSubstr("clone --upload-pack")));
  EXPECT_THAT(result.Out, Not(HasSubstr("ze-lib-common.git]")));
  EXPECT_FALSE(exists("src/ze-lib-common"));
  EXPECT_FALSE(exists("src/ze-old-deprecated"));

  EXPECT_THAT(result.Out, HasSubstr("looking for config file: src/ze-auth/auth.json\nauth is a service, setting port.\n"));
  EXPECT_THAT(result.Out, HasSubstr("Running command: go [build] in folder src/ze-auth\n"));
  EXPECT_THAT(result.Out, HasSubstr("Running command: mv [ze-auth ../../bin/] in folder src/ze-auth\n"));
  EXPECT_THAT(result.Out,
              HasSubstr("Running command: swagger2pdf [swagger/swagger.json ../../bin/auth.pdf] in folder src/ze-auth\n"));
  EXPECT_THAT(result.Out, HasSubstr("Running command: flutter [build web] in folder src/ze-web\n"));
  EXPECT_THAT(result.Out, HasSubstr("Running command: mv [build/web ../../bin/] in folder src/ze-web\n"));
  EXPECT_THAT(result.Out, Not(HasSubstr("failed with error")));

  EXPECT_EQ(file("bin/auth.json"),
            "{\n  \"db\": {\n    \"host\": \"localhost\",\n    \"port\": 5432\n  },\n  \"name\": \"auth\",\n  \"port\": 46000\n}");
  EXPECT_THAT(file("bin/peer.json"), HasSubstr("\"port\": 46001\n}"));
  EXPECT_EQ(file("bin/Caddyfile"), caddyfile({{"auth", 46000}, {"peer", 46001}}));
  EXPECT_THAT(file("bin/auth.pdf"), ::testing::StartsWith("%PDF-"));
  EXPECT_THAT(file("bin/peer.pdf"), ::testing::StartsWith("%PDF-"));
  EXPECT_THAT(file("bin/web/index.html"), HasSubstr("Platform front end"));
  EXPECT_EQ(::access(ws_.path("work/bin/ze-auth").c_str(), X_OK), 0);
  EXPECT_EQ(::access(ws_.path("work/bin/ze-peer").c_str(), X_OK), 0);
  EXPECT_FALSE(std::filesystem::exists("/tmp/pwned"));

  struct stat st {};
  ASSERT_EQ(::stat(ws_.path("work/bin/auth.json").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
  ASSERT_EQ(::stat(ws_.path("work/bin/Caddyfile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  ASSERT_EQ(::stat(ws_.path("work/src").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
}

// A config without "port" is no service, but its API document is still
// rendered; a module without a config gets only the two module commands.
TEST_F(LocalbuildTest, ModulesWithoutPortOrConfigAreNoServices) {
  addRepo("ze-noport", "module-noport");
  addRepo("ze-plain", "module-noconfig");
  addRepo("ze-svc", "service");
  startForge();

  ToolResult result = localbuild();
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(result.Out, HasSubstr("looking for config file: src/ze-noport/noport.json\n"));
  EXPECT_THAT(result.Out, Not(HasSubstr("noport is a service")));
  EXPECT_FALSE(exists("bin/noport.json"));
  EXPECT_THAT(file("bin/noport.pdf"), ::testing::StartsWith("%PDF-"));
  EXPECT_THAT(result.Out, HasSubstr("looking for config file: src/ze-plain/plain.json\n"));
  EXPECT_THAT(result.Out, Not(HasSubstr("../../bin/plain.pdf")));
  EXPECT_EQ(::access(ws_.path("work/bin/ze-plain").c_str(), X_OK), 0);
  // The first service still gets the first port.
  EXPECT_THAT(file("bin/svc.json"), HasSubstr("\"port\": 46000\n}"));
  EXPECT_EQ(file("bin/Caddyfile"), caddyfile({{"svc", 46000}}));
}

// Two repositories with one short name both use up a port; the later one's
// config and route win.
TEST_F(LocalbuildTest, SameShortNameKeepsTheLaterPort) {
  addRepo("ze-auth", "service");
  addRepo("zz-auth", "service");
  startForge();

  ToolResult result = localbuild();
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(file("bin/auth.json"), HasSubstr("\"port\": 46001\n}"));
  EXPECT_EQ(file("bin/Caddyfile"), caddyfile({{"auth", 46001}}));
  EXPECT_EQ(::access(ws_.path("work/bin/zz-auth").c_str(), X_OK), 0);
}

// A listing spread over three pages is followed page by page, in order.
TEST_F(LocalbuildTest, FollowsPagedListing) {
  addRepo("ze-a", "web");
  addRepo("ze-b", "web");
  addRepo("ze-c", "web");
  startForge({"--page-size", "1"});

  ToolResult result = localbuild();
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  auto clones = ownLines(result.Out);
  std::vector<std::string> announced;
  for (const auto& line : clones)
    if (line.starts_with("Repository : ")) announced.push_back(line);
  EXPECT_THAT(announced, ::testing::ElementsAre("Repository : ze-a", "Repository : ze-b", "Repository : ze-c"));
  for (const char* name : {"ze-a", "ze-b", "ze-c"}) EXPECT_TRUE(exists(fmt::format("src/{}/web/index.html", name)));
  EXPECT_EQ(forge_.stop(), "");
  EXPECT_EQ(forge_.requests().size(), 3u);
}

// A failed listing stops the build: src and bin are left empty and no proxy
// file is written. 203 with a valid array is a failure too.
TEST_F(LocalbuildTest, FailedListingLeavesEmptyWorkspace) {
  struct Case {
    std::string Status;
    std::string Expected;
  };
  for (const Case& c : {Case{"500", "Error: failed to retrieve repositories: 500 Internal Server Error"},
                        Case{"203", "Error: failed to retrieve repositories: 203 Non-Authoritative Information"}}) {
    SCOPED_TRACE(c.Status);
    elements_.clear();
    addRepo("ze-auth", "service");
    startForge({"--status", c.Status});
    ws_.writeFile("work/src/old/file", "left from an earlier build");
    ws_.writeFile("work/bin/Caddyfile", "old");

    ToolResult result = localbuild();
    ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
    EXPECT_THAT(ownLines(result.Out), ::testing::ElementsAre("localbuild called", "Repository deleted successfully",
                                                             "Binaries deleted successfully", c.Expected));
    EXPECT_TRUE(std::filesystem::is_empty(ws_.path("work/src")));
    EXPECT_TRUE(std::filesystem::is_empty(ws_.path("work/bin")));
  }
}

// An empty listing still resets the workspace and writes a proxy file
// without routes.
TEST_F(LocalbuildTest, EmptyListingWritesProxyFileWithoutRoutes) {
  startForge();
  ws_.writeFile("work/src/old/file", "left from an earlier build");
  ToolResult result = localbuild();
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_FALSE(exists("src/old"));
  EXPECT_EQ(file("bin/Caddyfile"), caddyfile({}));
}

// Without a configured forge nothing in the workspace is touched.
TEST_F(LocalbuildTest, NoServerConfiguredStopsBeforeTouchingWorkspace) {
  ws_.writeFile("work/src/keep", "keep me");
  ToolResult result = localbuild();
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(ownLines(result.Out), ::testing::SizeIs(2));
  EXPECT_THAT(result.Out, HasSubstr("Error: no forge server is configured"));
  EXPECT_THAT(result.Out, HasSubstr("ZE_LOCAL_SERVER"));
  EXPECT_EQ(file("src/keep"), "keep me");
}

// The environment overrides the config file's server.
TEST_F(LocalbuildTest, EnvironmentOverridesConfiguredServer) {
  addRepo("ze-web", "web");
  startForge();
  ws_.writeFile("home/.ze-local.yaml", "server: 127.0.0.1:1\n");
  ToolOptions options = toolOptions({"localbuild"});
  options.Env.emplace_back("ZE_LOCAL_SERVER", forge_.server());
  ToolResult result = runTool(ws_, options, buildDeadline);
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(result.Err, HasSubstr("Using config file: " + ws_.path("home/.ze-local.yaml")));
  EXPECT_TRUE(exists("src/ze-web/web/index.html"));
}

// The whole platform: localbuild, then localrun with bin/ on PATH and Caddy
// in bin/; requests to :8080 reach both services and the front end; SIGTERM
// stops every service.
TEST_F(LocalbuildTest, PlatformRunsBehindCaddy) {
  if (!haveProgram("caddy")) GTEST_SKIP() << "caddy is not installed";
  // Before anything is started: the forge, the services and Caddy all run
  // in the test's own network when it can have one.
  FixedPorts network({caddyPort, caddyAdminPort, firstServicePort, firstServicePort + 1});
  if (!network.skipReason().empty()) GTEST_SKIP() << network.skipReason();
  addRepo("ze-auth", "service");
  addRepo("ze-peer", "service");
  addRepo("ze-web", "web");
  startForge();
  ToolResult built = localbuild();
  ASSERT_TRUE(built.Exit.exitedWith(0)) << built.Exit.describe();

  std::string bin = ws_.path("work/bin");
  ASSERT_EQ(std::system(fmt::format("cd '{}' && caddy validate --config Caddyfile --adapter caddyfile >/dev/null 2>&1",
                                    bin).c_str()),
            0);

  ToolOptions runOptions = toolOptions({"localrun"});
  runOptions.Path = bin + ":/usr/local/bin:/usr/bin:/bin";
  RunningTool services = startTool(ws_, runOptions);
  RunningTool caddy = startCommand(ws_, {"caddy", "run", "--config", "Caddyfile", "--adapter", "caddyfile"}, "work/bin",
                                   "/usr/local/bin:/usr/bin:/bin");

  httplib::Client client("127.0.0.1", caddyPort);
  client.set_connection_timeout(1);
  auto get = [&](const std::string& path) -> std::string {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (auto response = client.Get(path.c_str()); response && response->status == 200) return response->body;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "<no answer>";
  };
  EXPECT_EQ(get("/auth"), "auth service answering /auth\n");
  EXPECT_EQ(get("/peer/status"), "peer service answering /peer/status\n");
  EXPECT_THAT(get("/"), HasSubstr("Platform front end"));

  services.signal(SIGTERM);
  ToolExit stopped = services.finish();
  EXPECT_TRUE(stopped.exitedWith(0)) << stopped.describe();
  EXPECT_THAT(services.err(), HasSubstr("Received termination signal. Stopping all processes..."));
  EXPECT_THAT(liveProcessesInGroup(services.pid(), services.pid()), ::testing::IsEmpty());
  httplib::Client direct("127.0.0.1", firstServicePort);
  direct.set_connection_timeout(1);
  EXPECT_FALSE(direct.Get("/auth")) << "the auth service still answers after the stop";
}

}  // namespace
}  // namespace ze::e2e

// `ze-local localbuild` end to end, with real parts: an HTTPS forge on
// loopback with a certificate authority made for the run, bare git
// repositories cloned by the real git, Go services built by the real
// `go build`, and the real Caddy in front of the services started by
// `ze-local localrun`. Only `flutter` and `swagger2pdf` are stand-ins.
#include "fixed_ports.h"
#include "fixtures/forge/forge_server.h"
#include "platform_repos.h"
#include "support/scoped_state.h"
#include "tool_runner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <thread>

namespace ze::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ze::testing::haveProgram;

constexpr auto buildDeadline = std::chrono::seconds(180);
// The fixed ports of a running platform: Caddy's (from the proxy file), its
// admin endpoint's, and the first service's.
constexpr int caddyPort = 8080;
constexpr int caddyAdminPort = 2019;
constexpr int firstServicePort = 46000;

// The lines of `text` that `localbuild` itself prints (children's output left out).
std::vector<std::string> ownLines(const std::string& text) {
  static const std::vector<std::string> prefixes = {
      "localbuild called",        "Repository", "Binaries", "Running command:", "Command ",
      "looking for config file:", "Error:"};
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
  void SetUp() override {
    ASSERT_EQ(testing::sharedCertificates().Error, "");
    for (const char* program : {"git", "go"})
      if (!haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    makeFolder(ws_ / "forge");
    makeFolder(ws_ / "work");
  }

  // Makes a bare repository of `kind` (see make-repo.sh) and adds its
  // forge-shaped element to the listing.
  void addRepo(const std::string& name, const std::string& kind, const std::string& target = "") {
    addElement(name, makeRepo(ws_ / "git", name, kind, target));
  }

  void addElement(const std::string& name, const std::string& cloneURL) {
    elements_.push_back(fmt::format(
        R"({{"id": {0}, "owner": {{"login": "core", "id": 1}}, "name": "{1}", "full_name": "core/{1}", )"
        R"("description": "", "private": false, "fork": false, "html_url": "https://forge.invalid/core/{1}", )"
        R"("ssh_url": "git@forge.invalid:core/{1}.git", "clone_url": "{2}", "default_branch": "main"}})",
        elements_.size() + 1, name, cloneURL));
  }

  void startForge(const std::vector<std::string>& flags = {}, const std::string& moreConfig = "") {
    ASSERT_EQ(serveListing(forge_, ws_, elements_, flags, moreConfig), "");
  }

  ToolOptions toolOptions(std::vector<std::string> args, std::string cwd = "work") const {
    ToolOptions options;
    options.Args = std::move(args);
    options.CWD = std::move(cwd);
    options.Path = fmt::format("{}/stand-ins:/usr/local/bin:/usr/bin:/bin", platformDir);
    options.Env = {testing::sharedCertificates().Files.trustVariable(),
                   {"GOCACHE", ZE_E2E_GO_CACHE},
                   {"GOPATH", ws_ / "gopath"},
                   {"GOFLAGS", "-mod=mod"},
                   {"GOPROXY", "off"},
                   {"GOTOOLCHAIN", "local"}};
    return options;
  }

  ToolResult localbuild() { return runTool(ws_, toolOptions({"localbuild"}), buildDeadline); }
  std::string inPane(const std::string& args, std::string& status);

  std::string file(const std::string& relative) const {
    return readFile(ws_ / ("work/" + relative)).value_or("<missing>");
  }
  bool exists(const std::string& relative) const { return entryExists(ws_ / ("work/" + relative)); }

  TempFolder ws_ = makeWorkspace();
  testing::ForgeServer forge_;
  std::vector<std::string> elements_;
};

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
  EXPECT_THAT(lines.at(4),
              ::testing::MatchesRegex("Running command: git \\[clone file://.*/ze-auth.git\\] in folder src"));
  for (const char* name : {"ze-lib-common", "ze-old-deprecated", "ze-docs", "../escape", "-evil", "ze-flag"}) {
    EXPECT_THAT(result.Out, HasSubstr(fmt::format("Repository : {}\n", name)));
    EXPECT_THAT(result.Out, HasSubstr(fmt::format("Repository: {}\n", name)));
  }
  EXPECT_THAT(result.Out, Not(HasSubstr("clone --upload-pack")));
  EXPECT_THAT(result.Out, Not(HasSubstr("ze-lib-common.git]")));
  EXPECT_FALSE(exists("src/ze-lib-common"));
  EXPECT_FALSE(exists("src/ze-old-deprecated"));

  EXPECT_THAT(result.Out,
              HasSubstr("looking for config file: src/ze-auth/auth.json\nauth is a service, setting port.\n"));
  EXPECT_THAT(result.Out, HasSubstr("Running command: go [build] in folder src/ze-auth\n"));
  EXPECT_THAT(result.Out, HasSubstr("Running command: mv [ze-auth ../../bin/] in folder src/ze-auth\n"));
  EXPECT_THAT(
      result.Out,
      HasSubstr("Running command: swagger2pdf [swagger/swagger.json ../../bin/auth.pdf] in folder src/ze-auth\n"));
  EXPECT_THAT(result.Out, HasSubstr("Running command: flutter [build web] in folder src/ze-web\n"));
  EXPECT_THAT(result.Out, HasSubstr("Running command: mv [build/web ../../bin/] in folder src/ze-web\n"));
  EXPECT_THAT(result.Out, Not(HasSubstr("failed with error")));

  EXPECT_EQ(file("bin/auth.json"),
            "{\n  \"db\": {\n    \"host\": \"localhost\",\n    \"port\": 5432\n  },\n  \"name\": \"auth\",\n  "
            "\"port\": 46000\n}");
  EXPECT_THAT(file("bin/peer.json"), HasSubstr("\"port\": 46001\n}"));
  EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({{"auth", 46000}, {"peer", 46001}}));
  EXPECT_THAT(file("bin/auth.pdf"), ::testing::StartsWith("%PDF-"));
  EXPECT_THAT(file("bin/peer.pdf"), ::testing::StartsWith("%PDF-"));
  EXPECT_THAT(file("bin/web/index.html"), HasSubstr("Platform front end"));
  EXPECT_EQ(::access((ws_ / "work/bin/ze-auth").c_str(), X_OK), 0);
  EXPECT_EQ(::access((ws_ / "work/bin/ze-peer").c_str(), X_OK), 0);
  EXPECT_FALSE(std::filesystem::exists("/tmp/pwned"));

  struct stat st {};
  ASSERT_EQ(::stat((ws_ / "work/bin/auth.json").c_str(), &st), 0);
  mode_t mask = testing::currentUmask();
  EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
  ASSERT_EQ(::stat((ws_ / "work/bin/Caddyfile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  ASSERT_EQ(::stat((ws_ / "work/src").c_str(), &st), 0);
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
  EXPECT_EQ(::access((ws_ / "work/bin/ze-plain").c_str(), X_OK), 0);
  // The first service still gets the first port.
  EXPECT_THAT(file("bin/svc.json"), HasSubstr("\"port\": 46000\n}"));
  EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({{"svc", 46000}}));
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
  EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({{"auth", 46001}}));
  EXPECT_EQ(::access((ws_ / "work/bin/zz-auth").c_str(), X_OK), 0);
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
    writeFile(ws_ / "work/src/old/file", "left from an earlier build");
    writeFile(ws_ / "work/bin/Caddyfile", "old");

    ToolResult result = localbuild();
    ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
    EXPECT_THAT(ownLines(result.Out), ::testing::ElementsAre("localbuild called", "Repository deleted successfully",
                                                             "Binaries deleted successfully", c.Expected));
    EXPECT_TRUE(std::filesystem::is_empty(ws_ / "work/src"));
    EXPECT_TRUE(std::filesystem::is_empty(ws_ / "work/bin"));
  }
}

// An empty listing still resets the workspace and writes a proxy file
// without routes.
TEST_F(LocalbuildTest, EmptyListingWritesProxyFileWithoutRoutes) {
  startForge();
  writeFile(ws_ / "work/src/old/file", "left from an earlier build");
  ToolResult result = localbuild();
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_FALSE(exists("src/old"));
  EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({}));
}

// Without a configured forge nothing in the workspace is touched.
TEST_F(LocalbuildTest, NoServerConfiguredStopsBeforeTouchingWorkspace) {
  writeFile(ws_ / "work/src/keep", "keep me");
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
  writeFile(ws_ / "home/.ze-local.yaml", "server: 127.0.0.1:1\n");
  ToolOptions options = toolOptions({"localbuild"});
  options.Env.emplace_back("ZE_LOCAL_SERVER", forge_.server());
  ToolResult result = runTool(ws_, options, buildDeadline);
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(result.Err, HasSubstr("Using config file: " + (ws_ / "home/.ze-local.yaml")));
  EXPECT_TRUE(exists("src/ze-web/web/index.html"));
}

// The summary's lines, from "Summary:" to the end of standard error.
std::vector<std::string> summaryLines(const std::string& err) {
  std::vector<std::string> lines;
  size_t start = err.find("Summary:\n");
  if (start == std::string::npos) return lines;
  std::istringstream in(err.substr(start));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The same list built with eight jobs and with one: the same standard output
// line for line (children's output included), the same files in bin/, and a
// summary that accounts for every repository in list order.
TEST_F(LocalbuildTest, EightJobsPrintWhatOneJobPrints) {
  addRepo("ze-auth", "service");
  addRepo("ze-broken", "broken");
  addRepo("ze-lib-common", "module-noconfig");
  addRepo("ze-web", "web");
  addRepo("ze-peer", "service");
  addRepo("ze-noport", "module-noport");
  addRepo("ze-plain", "module-noconfig");
  addElement("-evil", "file:///nonexistent/evil.git");
  startForge();

  struct Run {
    ToolResult Result;
    std::map<std::string, std::string> Bin;
  };
  auto build = [&](const std::string& jobs) {
    ToolResult result = runTool(ws_, toolOptions({"localbuild", "-j", jobs}), buildDeadline);
    std::map<std::string, std::string> bin;
    for (const char* name : {"auth.json", "peer.json", "Caddyfile", "auth.pdf", "noport.pdf", "web/index.html"})
      bin[name] = file(std::string("bin/") + name);
    return Run{std::move(result), std::move(bin)};
  };
  Run one = build("1");
  Run eight = build("8");
  ASSERT_TRUE(one.Result.Exit.exitedWith(0)) << one.Result.Exit.describe() << one.Result.Err;
  ASSERT_TRUE(eight.Result.Exit.exitedWith(0)) << eight.Result.Exit.describe() << eight.Result.Err;

  EXPECT_EQ(eight.Result.Out, one.Result.Out);
  EXPECT_EQ(eight.Bin, one.Bin);
  EXPECT_EQ(one.Bin["Caddyfile"], expectedCaddyfile({{"auth", 46000}, {"peer", 46001}}));
  EXPECT_THAT(one.Result.Out, HasSubstr("Command go failed with error: exit status "));
  EXPECT_THAT(one.Result.Out, HasSubstr("flutter stand-in: built build/web\n"));  // a child's own output
  // No status line away from a terminal.
  EXPECT_THAT(eight.Result.Err, Not(HasSubstr("\x1b[")));
  EXPECT_THAT(eight.Result.Err, Not(HasSubstr("\r")));

  for (const ToolResult* result : {&one.Result, &eight.Result}) {
    auto lines = summaryLines(result->Err);
    ASSERT_EQ(lines.size(), 12u) << result->Err;
    EXPECT_EQ(lines[1], "  listed: 8");
    EXPECT_EQ(lines[2], "  skipped: 2 (ze-lib-common: excluded, -evil: unusable name)");
    EXPECT_EQ(lines[3], "  cloned: 6");
    EXPECT_EQ(lines[4], "  built: 5");
    EXPECT_THAT(lines[5], ::testing::MatchesRegex("  failed: 2 \\(ze-broken: go build: exit status [0-9]+, "
                                                  "ze-broken: mv ze-broken ../../bin/: exit status 1\\)"));
    EXPECT_EQ(lines[6], "  services: 2 (auth 46000, peer 46001)");
    EXPECT_EQ(lines[7], "  PDFs written: 3 (bin/auth.pdf, bin/peer.pdf, bin/noport.pdf)");
    EXPECT_EQ(lines[8], "  proxy file: bin/Caddyfile");
    EXPECT_EQ(lines[9], "  programs built: 4, front ends built: 1");
    EXPECT_THAT(lines[10], ::testing::MatchesRegex("  total time: [0-9]+\\.[0-9] s"));
    EXPECT_EQ(lines[11], R"(next: PATH="$PWD/bin:$PATH" ze-local localrun --follow, and caddy run in bin/)");
  }
}

// The summary without the time taken.
std::vector<std::string> summaryWithoutTime(const std::string& err) {
  std::vector<std::string> lines = summaryLines(err);
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("  total time: "); });
  return lines;
}

// The same repository listed six times: its clones, builds and moves in
// src/ze-again run one after another in list order whatever the number of
// jobs, so eight jobs print what one job prints, run after run.
TEST_F(LocalbuildTest, ARepositoryListedSeveralTimesIsWorkedOnInListOrder) {
  addRepo("ze-again", "service");
  addRepo("ze-other", "module-noconfig");
  for (int copy = 0; copy < 5; ++copy) elements_.push_back(elements_.front());
  startForge();
  auto build = [&](const char* jobs) { return runTool(ws_, toolOptions({"localbuild", "-j", jobs}), buildDeadline); };
  ToolResult one = build("1");
  ASSERT_TRUE(one.Exit.exitedWith(0)) << one.Exit.describe() << one.Err;
  // The later clones find the folder taken.
  EXPECT_THAT(one.Out, HasSubstr("Command git failed with error: exit status 128\n"));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ToolResult eight = build("8");
    ASSERT_TRUE(eight.Exit.exitedWith(0)) << eight.Exit.describe() << eight.Err;
    EXPECT_EQ(eight.Out, one.Out);
    EXPECT_EQ(summaryWithoutTime(eight.Err), summaryWithoutTime(one.Err));
  }
}

// Three hundred repositories at -j 256, with a soft limit of 256 open files
// below a high hard one (the soft limit is raised) and with a hard limit of
// 64 too (jobs are held back): none fails for want of a descriptor, and
// the lines are those of one job. git and go are stand-ins: a clone makes
// a module, a build its executable.
TEST_F(LocalbuildTest, ManyJobsRunShortOfNoDescriptor) {
  writeScript(ws_ / "fake/git", R"sh(name=$(basename "$2" .git); mkdir "$name" && echo 'module x' > "$name/go.mod")sh");
  writeScript(ws_ / "fake/go", R"sh(: > "$(basename "$PWD")")sh");
  constexpr int repositories = 300;
  for (int i = 0; i < repositories; ++i)
    addElement(fmt::format("ze-r{:03}", i), fmt::format("https://127.0.0.1:1/core/ze-r{:03}.git", i));
  startForge();
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  auto build = [&](const char* jobs, std::vector<ResourceLimit> limits) {
    ToolOptions options = toolOptions({"localbuild", "-j", jobs});
    options.Path = (ws_ / "fake") + ":" + *options.Path;
    options.ResourceLimits = std::move(limits);
    return runTool(ws_, options, buildDeadline);
  };
  ToolResult one = build("1", {});
  ASSERT_TRUE(one.Exit.exitedWith(0)) << one.Exit.describe() << one.Err;
  std::vector<std::string> summary = summaryWithoutTime(one.Err);
  ASSERT_GE(summary.size(), 6u) << one.Err;
  EXPECT_EQ(summary[3], fmt::format("  cloned: {}", repositories));
  EXPECT_EQ(summary[4], fmt::format("  built: {}", repositories));

  std::vector<std::pair<std::string, ResourceLimit>> limits = {{"hard limit 64", {RLIMIT_NOFILE, 64}}};
  if (ours.rlim_max >= 4096) limits.emplace_back("soft limit 256", ResourceLimit(RLIMIT_NOFILE, 256, ours.rlim_max));
  for (const auto& [name, limit] : limits) {
    SCOPED_TRACE(name);
    ToolResult many = build("256", {limit});
    ASSERT_TRUE(many.Exit.exitedWith(0)) << many.Exit.describe() << many.Err;
    EXPECT_THAT(many.Out + many.Err, Not(HasSubstr("too many open files")));
    EXPECT_EQ(many.Out, one.Out);
    EXPECT_EQ(summaryWithoutTime(many.Err), summary);
  }
}

// A private forge: the token goes with the listing request and with git's
// requests to the forge's own git endpoint, and nowhere else: not into
// printed lines, not into the clone's config.
TEST_F(LocalbuildTest, TokenReachesTheListingAndGitOnTheForgeOrigin) {
  const std::string token = "s3cret-token-value";
  addRepo("ze-web", "web");  // makes the bare repository in git/
  elements_.clear();
  addElement("ze-web", "https://@FORGE@/git/ze-web.git");
  startForge({"--token", token, "--git-root", ws_ / "git"});
  // A build step that tells whether the token's variable reached it.
  writeScript(ws_ / "spy/flutter",
              fmt::format("echo \"${{ZE_LOCAL_TOKEN-unset}}\" > '{}'\nexec '{}/stand-ins/flutter' \"$@\"\n",
                          ws_ / "seen-by-build", platformDir));

  ToolOptions options = toolOptions({"localbuild", "-j", "4"});
  options.Path = (ws_ / "spy") + ":" + *options.Path;
  options.Env.emplace_back("ZE_LOCAL_TOKEN", token);
  options.Env.emplace_back("GIT_SSL_CAINFO", testing::sharedCertificates().Files.caFile());
  ToolResult result = runTool(ws_, options, buildDeadline);
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe() << result.Err;
  EXPECT_TRUE(exists("src/ze-web/web/index.html")) << result.Out << result.Err;
  EXPECT_THAT(file("bin/web/index.html"), HasSubstr("Platform front end"));
  EXPECT_THAT(result.Out + result.Err, Not(HasSubstr(token)));
  EXPECT_THAT(file("src/ze-web/.git/config"), Not(HasSubstr(token)));
  EXPECT_EQ(readFile(ws_ / "seen-by-build").value_or("<not run>"), "unset\n");
  EXPECT_EQ(forge_.stop(), "");
  auto requests = forge_.requests();
  ASSERT_GE(requests.size(), 2u);
  bool sawGit = false;
  for (const std::string& line : requests) {
    EXPECT_THAT(line, ::testing::EndsWith("\tauthorization=token")) << line;
    sawGit = sawGit || line.starts_with("GET /git/ze-web.git/info/refs");
  }
  EXPECT_TRUE(sawGit) << fmt::format("{}", fmt::join(requests, "\n"));
}

// Without the token the forge answers 401: the usual error line, and a hint
// on standard error that names the setting.
TEST_F(LocalbuildTest, MissingTokenGivesTheErrorLineAndAHint) {
  addElement("ze-web", "https://@FORGE@/git/ze-web.git");
  startForge({"--token", "wanted"});
  ToolResult result = localbuild();
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(ownLines(result.Out), ::testing::ElementsAre("localbuild called", "Repository deleted successfully",
                                                           "Binaries deleted successfully",
                                                           "Error: failed to retrieve repositories: 401 Unauthorized"));
  EXPECT_THAT(result.Err, HasSubstr("\nhint: the forge wants credentials: set \"token\""));
}

// A redirect to another origin (localhost instead of 127.0.0.1) loses the
// token: the forge there sees no Authorization header, and answers 401.
TEST_F(LocalbuildTest, TokenIsNotSentAfterARedirectToAnotherOrigin) {
  addElement("ze-web", "file:///nonexistent/ze-web.git");
  startForge({"--token", "t0ken", "--redirect-host", "localhost"}, "token: t0ken\n");
  ToolResult result = localbuild();
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(result.Out, HasSubstr("Error: failed to retrieve repositories: 401 Unauthorized\n"));
  EXPECT_EQ(forge_.stop(), "");
  auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], ::testing::EndsWith("\tauthorization=token"));
  EXPECT_THAT(requests[1], ::testing::EndsWith("\tauthorization="));
}

// token_file: read when only its owner may use it; otherwise the run stops
// before the workspace is touched, saying why.
TEST_F(LocalbuildTest, TokenFileMustBeKeptFromOthers) {
  addElement("ze-lib-x", "file:///nonexistent/x.git");
  struct Case {
    mode_t Mode;
    bool Accepted;
  };
  for (const Case& c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false}, Case{0620, false}}) {
    SCOPED_TRACE(fmt::format("{:04o}", c.Mode));
    std::string tokenFile = ws_ / "home/forge-token";
    writeFile(ws_ / "home/forge-token", "tok3n\n", c.Mode);
    startForge({"--token", "tok3n"}, fmt::format("token_file: {}\n", tokenFile));
    writeFile(ws_ / "work/src/keep", "keep me");
    ToolResult result = localbuild();
    ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
    if (c.Accepted) {
      EXPECT_THAT(result.Out, HasSubstr("Repository : ze-lib-x\n")) << result.Out;
      EXPECT_FALSE(exists("src/keep"));
    } else {
      EXPECT_THAT(ownLines(result.Out),
                  ::testing::ElementsAre("localbuild called",
                                         fmt::format("Error: token_file {} may be read or changed by others (mode "
                                                     "{:04o}): run chmod 600 {}",
                                                     tokenFile, c.Mode, tokenFile)));
      EXPECT_EQ(file("src/keep"), "keep me");
    }
  }
}

// `server` written as an https address, with or without a trailing slash,
// names the same host; another scheme is refused.
TEST_F(LocalbuildTest, ServerMayBeWrittenAsAnHttpsAddress) {
  addElement("ze-lib-x", "file:///nonexistent/x.git");
  startForge();
  struct Case {
    std::string Server;
    std::string Expected;  // a line of standard output
  };
  for (const Case& c :
       {Case{"https://" + forge_.server(), "Repository : ze-lib-x"},
        Case{"https://" + forge_.server() + "/", "Repository : ze-lib-x"},
        Case{"HTTPS://" + forge_.server() + "//", "Repository : ze-lib-x"},
        Case{forge_.server() + "/", "Repository : ze-lib-x"},
        Case{"http://" + forge_.server(),
             fmt::format("Error: server \"http://{}\": only https:// is supported", forge_.server())}}) {
    SCOPED_TRACE(c.Server);
    writeFile(ws_ / "home/.ze-local.yaml", fmt::format("server: {}\n", c.Server));
    ToolResult result = localbuild();
    ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
    EXPECT_THAT(result.Out, HasSubstr(c.Expected + "\n")) << result.Out;
  }
}

// After each kind of listing failure, one hint on standard error says what
// to look at.
// A loopback port that accepts connections (the kernel completes them) and
// never says a word.
struct SilentPort {
  SilentPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no silent port: " << std::strerror(errno);
    port = ntohs(address.sin_port);
  }
  ~SilentPort() { ::close(fd); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
};

// Each tool that the listed repositories need and PATH lacks is warned of
// once, on standard error, with the steps it will fail; the summary counts
// the programs and front ends that reached bin/ apart from the PDFs, and
// ends with the next step. PATH is a folder of links to the tools a row
// keeps, and to what the stand-ins themselves run.
TEST_F(LocalbuildTest, WarnsOfEachMissingToolAndCountsWhatReachedBin) {
  struct Row {
    const char* Situation;
    std::vector<std::string> Missing;
    std::vector<std::string> Warnings;  // every "warning:" line, in order
    std::string Built;                  // the summary's count of programs and front ends
  };
  const std::vector<Row> rows = {
      {"every tool there", {}, {}, "  programs built: 2, front ends built: 1"},
      {"no swagger2pdf",
       {"swagger2pdf"},
       {"warning: swagger2pdf is not on PATH: 2 PDFs will fail"},
       "  programs built: 2, front ends built: 1"},
      {"no flutter and no swagger2pdf",
       {"flutter", "swagger2pdf"},
       {"warning: flutter is not on PATH: 1 front end will fail",
        "warning: swagger2pdf is not on PATH: 2 PDFs will fail"},
       "  programs built: 2, front ends built: 0"},
      {"no go",
       {"go"},
       {"warning: go is not on PATH: 2 programs will fail"},
       "  programs built: 0, front ends built: 1"},
      {"no git",
       {"git"},
       {"warning: git is not on PATH: 3 clones will fail"},
       "  programs built: 0, front ends built: 0"},
  };
  addRepo("ze-auth", "service");
  addRepo("ze-peer", "service");
  addRepo("ze-web", "web");
  startForge();
  const std::map<std::string, std::string> tools = {
      {"git", "/usr/bin/git"},
      {"go", "/usr/bin/go"},
      {"mv", "/usr/bin/mv"},
      {"flutter", fmt::format("{}/stand-ins/flutter", platformDir)},
      {"swagger2pdf", fmt::format("{}/stand-ins/swagger2pdf", platformDir)}};
  const std::vector<std::string> basics = {"sh", "mkdir", "cp", "basename", "tr", "wc", "awk", "rm", "cat"};
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.Situation);
    std::string folder = ws_ / fmt::format("path-{}", r);
    makeFolder(folder);
    for (const auto& [name, target] : tools) {
      if (std::find(row.Missing.begin(), row.Missing.end(), name) != row.Missing.end()) continue;
      ASSERT_EQ(::symlink(target.c_str(), (folder + "/" + name).c_str()), 0) << name;
    }
    for (const auto& name : basics)
      ASSERT_EQ(::symlink(("/usr/bin/" + name).c_str(), (folder + "/" + name).c_str()), 0) << name;
    ToolOptions options = toolOptions({"localbuild"});
    options.Path = folder;
    options.Env.emplace_back("CGO_ENABLED", "0");
    ToolResult result = runTool(ws_, options, buildDeadline);
    ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe() << result.Err;
    std::vector<std::string> warnings;
    std::istringstream err(result.Err);
    for (std::string line; std::getline(err, line);)
      if (line.starts_with("warning:")) warnings.push_back(line);
    EXPECT_EQ(warnings, row.Warnings) << result.Err;
    EXPECT_THAT(result.Out, Not(HasSubstr("warning:")));
    auto lines = summaryLines(result.Err);
    ASSERT_GE(lines.size(), 3u) << result.Err;
    EXPECT_EQ(lines[lines.size() - 3], row.Built) << result.Err;
    EXPECT_EQ(lines.back(), R"(next: PATH="$PWD/bin:$PATH" ze-local localrun --follow, and caddy run in bin/)");
  }
}

TEST_F(LocalbuildTest, ListingFailuresComeWithAHint) {
  startForge();
  std::string config = ws_ / "home/.ze-local.yaml";
  // Plain HTTP where HTTPS is expected, and a port that never speaks.
  httplib::Server plain;
  plain.Get("/.*", [](const httplib::Request&, httplib::Response& answer) { answer.set_content("[]", "text/plain"); });
  int plainPort = plain.bind_to_any_port("127.0.0.1");
  // Bound and listening already: connections wait in the backlog until it serves.
  std::thread plainThread([&] { plain.listen_after_bind(); });
  SilentPort silent;
  struct StopPlain {
    httplib::Server& Server;
    std::thread& Thread;
    ~StopPlain() {
      Server.stop();
      Thread.join();
    }
  } stopPlain{plain, plainThread};
  struct Case {
    std::string Name;
    std::string Config;
    std::vector<std::pair<std::string, std::string>> Env;
    std::string Hint;
  };
  std::string url = fmt::format("https://{}/api/v1/users/nobody/repos", forge_.server());
  for (const Case& c : {
           Case{"not found",
                fmt::format("server: {}\nusername: nobody\n", forge_.server()),
                {},
                fmt::format("hint: the forge has no listing at {}: check the account (\"username\" is \"nobody\")",
                            url)},
           Case{"untrusted",
                fmt::format("server: {}\n", forge_.server()),
                {{"SSL_CERT_FILE", "/dev/null"}},
                "hint: the forge's certificate is not trusted: point SSL_CERT_FILE (a PEM file) or SSL_CERT_DIR"},
           Case{"refused from the file",
                "server: 127.0.0.1:1\n",
                {},
                fmt::format("hint: no forge answers at \"127.0.0.1:1\", the server value from the config file {}",
                            config)},
           Case{
               "plain HTTP on the port",
               fmt::format("server: 127.0.0.1:{}\n", plainPort),
               {},
               fmt::format("hint: nothing speaks HTTPS at 127.0.0.1:{}: is this the forge's HTTPS port?\n", plainPort)},
           Case{"a port that accepts and never answers",
                fmt::format("server: 127.0.0.1:{}\n", silent.port),
                {},
                fmt::format("hint: nothing at \"127.0.0.1:{}\" completed a TLS handshake: check that the server value "
                            "from the config file {} names the forge's HTTPS port, and that the forge is up\n",
                            silent.port, config)},
           Case{"refused from the environment",
                "",
                {{"ZE_LOCAL_SERVER", "127.0.0.1:1"}},
                "hint: no forge answers at \"127.0.0.1:1\", the server value from the environment variable "
                "ZE_LOCAL_SERVER"},
       }) {
    SCOPED_TRACE(c.Name);
    writeFile(ws_ / "home/.ze-local.yaml", c.Config);
    ToolOptions options = toolOptions({"localbuild"});
    for (const auto& [name, value] : c.Env) {
      std::erase_if(options.Env, [&](const auto& entry) { return entry.first == name; });
      options.Env.emplace_back(name, value);
    }
    ToolResult result = runTool(ws_, options, buildDeadline);
    ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
    EXPECT_THAT(result.Out, HasSubstr("Error: "));
    EXPECT_THAT(result.Out, Not(HasSubstr("hint:")));
    EXPECT_THAT(result.Err, HasSubstr(c.Hint)) << result.Err;
  }
}

// Shell words for `value`, single-quoted.
std::string shellQuoted(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// What a tmux pane showed while `localbuild ARGS` ran in it, standard
// output going to out.txt; its exit status in `status`.
std::string LocalbuildTest::inPane(const std::string& args, std::string& status) {
  ToolOptions options = toolOptions({});
  std::string script = "#!/bin/sh\n";
  script += fmt::format("export PATH={}\nexport HOME={}\n", shellQuoted(*options.Path), shellQuoted(ws_ / "home"));
  for (const auto& [name, value] : options.Env) script += fmt::format("export {}={}\n", name, shellQuoted(value));
  script += fmt::format("cd {} && {} localbuild {} >{}\necho $? >{}\n", shellQuoted(ws_ / "work"),
                        shellQuoted(ZE_LOCAL_BINARY), args, shellQuoted(ws_ / "out.txt"), shellQuoted(ws_ / "status"));
  writeScript(ws_ / "run.sh", script);

  std::string tmux = fmt::format("TERM=xterm tmux -f /dev/null -S {}", shellQuoted(ws_ / "tmux.sock"));
  // The pause lets the pane's recording start before the tool does.
  EXPECT_EQ(
      std::system(
          fmt::format("{} new-session -d -x 120 -y 30 'sleep 0.5; sh {}; sleep 60'", tmux, ws_ / "run.sh").c_str()),
      0);
  EXPECT_EQ(std::system(fmt::format("{} pipe-pane -o 'cat >>{}'", tmux, shellQuoted(ws_ / "pane.log")).c_str()), 0);
  auto deadline = std::chrono::steady_clock::now() + buildDeadline;
  while (!entryExists(ws_ / "status") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pane's last bytes reach the log
  std::system(fmt::format("{} kill-server", tmux).c_str());
  status = readFile(ws_ / "status").value_or("<none>");
  return readFile(ws_ / "pane.log").value_or("");
}

// On a terminal, a forge that keeps silent for 2 s is said to be waited
// for; the listing then fails at the connect timeout with its hint.
TEST_F(LocalbuildTest, ASilentForgeIsSaidToBeWaitedForOnATerminal) {
  if (!haveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
  SilentPort silent;
  writeFile(ws_ / "home/.ze-local.yaml", fmt::format("server: 127.0.0.1:{}\n", silent.port));
  std::string status;
  std::string pane = inPane("", status);
  ASSERT_EQ(status, "0\n");
  size_t waiting = pane.find(fmt::format("waiting for 127.0.0.1:{}...", silent.port));
  EXPECT_NE(waiting, std::string::npos) << pane;
  EXPECT_LT(waiting, pane.find("hint: nothing at")) << pane;
  EXPECT_THAT(readFile(ws_ / "out.txt").value_or(""), Not(HasSubstr("waiting for")));
}

// On a terminal (a tmux pane) standard error gets a status line that is
// redrawn in place and erased at the end; standard output, a file here,
// gets none of it.
TEST_F(LocalbuildTest, ProgressLineOnATerminal) {
  if (!haveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
  addRepo("ze-a", "web");
  addRepo("ze-b", "web");
  addRepo("ze-svc", "service");
  startForge();

  std::string status;
  std::string pane = inPane("-j 2", status);
  ASSERT_EQ(status, "0\n");
  EXPECT_THAT(pane, ::testing::ContainsRegex("\\[[0-3]/3\\] cloning ze-"));
  EXPECT_THAT(pane, ::testing::ContainsRegex("\\[[0-3]/3\\] building ze-"));
  // Erased at the end: the last status text is followed by the erase, and
  // the summary comes after it.
  size_t lastStatus = pane.rfind("/3] ");
  size_t erase = pane.find("\r\x1b[2K", lastStatus);
  EXPECT_NE(erase, std::string::npos);
  EXPECT_LT(erase, pane.find("Summary:"));
  std::string out = readFile(ws_ / "out.txt").value_or("");
  EXPECT_THAT(out, HasSubstr("Repository: ze-svc\n"));
  EXPECT_THAT(out, Not(HasSubstr("\x1b[")));
  EXPECT_THAT(out, Not(HasSubstr("/3]")));
}

// With jobs the listing is fetched while the workspace is reset: a failed
// listing still prints the same lines in the same order, and leaves src and
// bin empty.
TEST_F(LocalbuildTest, FailedListingWithJobsPrintsTheSameLines) {
  addElement("ze-web", "file:///nonexistent/ze-web.git");
  startForge({"--status", "500"});
  std::vector<std::string> outputs;
  for (const char* jobs : {"1", "8"}) {
    writeFile(ws_ / "work/src/old/file", "left from an earlier build");
    ToolResult result = runTool(ws_, toolOptions({"localbuild", "-j", jobs}), buildDeadline);
    ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
    outputs.push_back(result.Out);
    EXPECT_TRUE(std::filesystem::is_empty(ws_ / "work/src"));
    EXPECT_TRUE(std::filesystem::is_empty(ws_ / "work/bin"));
  }
  EXPECT_EQ(outputs[1], outputs[0]);
  EXPECT_THAT(
      ownLines(outputs[0]),
      ::testing::ElementsAre("localbuild called", "Repository deleted successfully", "Binaries deleted successfully",
                             "Error: failed to retrieve repositories: 500 Internal Server Error"));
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

  std::string bin = ws_ / "work/bin";
  ASSERT_EQ(
      std::system(
          fmt::format("cd '{}' && caddy validate --config Caddyfile --adapter caddyfile >/dev/null 2>&1", bin).c_str()),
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
  std::string auth = get("/auth");
  std::string peer = get("/peer/status");
  std::string front = get("/");

  services.signal(SIGTERM);
  ToolExit stopped = services.finish();
  // What localrun logged (each service's start and end) tells which part did not answer.
  EXPECT_EQ(auth, "auth service answering /auth\n") << services.err();
  EXPECT_EQ(peer, "peer service answering /peer/status\n") << services.err();
  EXPECT_THAT(front, HasSubstr("Platform front end")) << services.err();
  EXPECT_TRUE(stopped.exitedWith(0)) << stopped.describe();
  EXPECT_THAT(services.err(), HasSubstr("Received termination signal. Stopping all processes..."));
  EXPECT_THAT(liveProcessesInGroup(services.pid(), services.pid()), ::testing::IsEmpty());
  httplib::Client direct("127.0.0.1", firstServicePort);
  direct.set_connection_timeout(1);
  EXPECT_FALSE(direct.Get("/auth")) << "the auth service still answers after the stop";
}

// Hostile repositories: what a cloned repository holds must not reach
// outside the workspace, nor what the tool prints or holds in memory.

// A file outside the workspace, and whether it is still what it was.
class Victim {
 public:
  Victim(const TempFolder& ws, const std::string& relative) : ws_(ws), relative_(relative) {
    writeFile(ws_ / relative_, content);
  }
  std::string path() const { return (ws_ / relative_); }
  bool untouched() const { return readFile(ws_ / relative_) == content; }

 private:
  static constexpr std::string_view content = "the user's own file\n";
  const TempFolder& ws_;
  std::string relative_;
};

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Repositories named like the tool's outputs in bin/ would be moved there by
// the module recipe: as links, the proxy file and a service's rewritten
// config were written through them. They are announced and skipped.
TEST_F(LocalbuildTest, NamesOfToolOutputsAreSkipped) {
  Victim caddyVictim(ws_, "outside/caddy");
  Victim configVictim(ws_, "outside/config");
  addRepo("Caddyfile", "link-executable", caddyVictim.path());
  addRepo("auth.json", "link-executable", configVictim.path());
  addRepo("web", "module-noconfig");
  addRepo("auth.pdf", "module-noconfig");
  addRepo("ze-auth", "service");
  startForge();

  ToolResult result = localbuild();
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  for (const char* name : {"Caddyfile", "auth.json", "web", "auth.pdf"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(result.Out, HasSubstr(fmt::format("Repository : {}\nRepository : ", name)));
    EXPECT_THAT(result.Out, HasSubstr(fmt::format("Repository: {}\nRepository: ", name)));
    EXPECT_FALSE(exists(fmt::format("src/{}", name)));
  }
  EXPECT_TRUE(caddyVictim.untouched());
  EXPECT_TRUE(configVictim.untouched());
  EXPECT_TRUE(isRegularFile(ws_ / "work/bin/Caddyfile"));
  EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({{"auth", 46000}}));
  EXPECT_TRUE(isRegularFile(ws_ / "work/bin/auth.json"));
  EXPECT_THAT(file("bin/auth.json"), HasSubstr("\"port\": 46000\n}"));
  EXPECT_FALSE(exists("bin/web"));
}

// The refusals of the link-fixture repositories' mv, as localbuild prints them.
void expectLinkMovesRefused(const std::string& out) {
  EXPECT_THAT(out, HasSubstr("Running command: mv [build/web ../../bin/] in folder src/ze-linkedweb\n"
                             "Command mv failed with error: refusing to move build/web: build/web is a "
                             "symbolic link\n"));
  EXPECT_THAT(out, HasSubstr("Running command: mv [build/web ../../bin/] in folder src/ze-leakyweb\n"
                             "Command mv failed with error: refusing to move build/web: build/web/creds is a "
                             "symbolic link that leads out of build/web\n"));
  EXPECT_THAT(out, HasSubstr("Running command: mv [ze-tool ../../bin/] in folder src/ze-tool\n"
                             "Command mv failed with error: refusing to move ze-tool: ze-tool is a symbolic "
                             "link\n"));
}

// What a recipe moves into bin/ is no link, and a folder holds no link out
// of it: Caddy follows links inside its root, so bin/web as a link (or a
// link inside it) served a folder outside the workspace. The mv is refused
// with a failure line; a link that stays inside the folder is fine.
TEST_F(LocalbuildTest, RecipesMoveNoLinkOutOfTheRepositoryIntoBin) {
  writeFile(ws_ / "outside/credentials/token", "secret\n");
  Victim tool(ws_, "outside/tool");
  addRepo("ze-linkedweb", "link-build-web", ws_ / "outside/credentials");
  addRepo("ze-leakyweb", "link-in-web", ws_ / "outside/credentials/token");
  addRepo("ze-tool", "link-executable", tool.path());
  addRepo("ze-goodweb", "link-in-web", "index.html");
  startForge();

  ToolResult result = localbuild();
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  expectLinkMovesRefused(result.Out);
  EXPECT_THAT(result.Out, Not(HasSubstr("in folder src/ze-goodweb\nCommand mv failed")));
  EXPECT_FALSE(std::filesystem::is_symlink(ws_ / "work/bin/ze-tool"));
  EXPECT_FALSE(exists("bin/ze-tool"));
  EXPECT_TRUE(tool.untouched());
  // bin/web is ze-goodweb's, with its inner link kept.
  EXPECT_FALSE(std::filesystem::is_symlink(ws_ / "work/bin/web"));
  EXPECT_THAT(file("bin/web/same.html"), HasSubstr("Platform front end"));
  EXPECT_EQ(std::filesystem::read_symlink(ws_ / "work/bin/web/creds"), "index.html");
}

// With jobs the children start in their folder while the tool stays where it
// is: the sources of mv are checked inside that folder all the same, and
// the refusals read as they do with one job.
TEST_F(LocalbuildTest, RecipesMoveNoLinkOutOfTheRepositoryIntoBinWithJobs) {
  writeFile(ws_ / "outside/credentials/token", "secret\n");
  Victim tool(ws_, "outside/tool");
  addRepo("ze-linkedweb", "link-build-web", ws_ / "outside/credentials");
  addRepo("ze-leakyweb", "link-in-web", ws_ / "outside/credentials/token");
  addRepo("ze-tool", "link-executable", tool.path());
  startForge();

  std::vector<std::string> outputs;
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(jobs);
    ToolResult result = runTool(ws_, toolOptions({"localbuild", "-j", jobs}), buildDeadline);
    ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
    outputs.push_back(result.Out);
    expectLinkMovesRefused(result.Out);
    EXPECT_FALSE(std::filesystem::is_symlink(ws_ / "work/bin/ze-tool"));
    EXPECT_FALSE(exists("bin/ze-tool"));
    EXPECT_FALSE(exists("bin/web"));
    EXPECT_TRUE(tool.untouched());
  }
  EXPECT_EQ(outputs[1], outputs[0]);
}

// A service config may be a link inside its repository, but not out of it:
// one to /dev/zero made the tool run out of memory, one to /etc/passwd was
// read and quoted in the error.
TEST_F(LocalbuildTest, ServiceConfigLinksMustStayInsideTheRepository) {
  addRepo("ze-zero", "link-config", "/dev/zero");
  addRepo("ze-passwd", "link-config", "/etc/passwd");
  addRepo("ze-updir", "link-config", "../../../outside.json");
  addRepo("ze-inside", "link-config", "conf/real.json");
  writeFile(ws_ / "outside.json", R"({"port": 1})");
  startForge();

  ToolResult result = localbuild();
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe() << result.Err;
  for (const char* name : {"zero", "passwd", "updir"}) {
    EXPECT_THAT(result.Out, HasSubstr(fmt::format("looking for config file: src/ze-{0}/{0}.json\n"
                                                  "Error: open src/ze-{0}/{0}.json: leads out of src/ze-{0}\n",
                                                  name)));
    EXPECT_FALSE(exists(fmt::format("bin/{}.json", name)));
  }
  EXPECT_THAT(result.Out, Not(HasSubstr("root:")));
  EXPECT_THAT(result.Out, HasSubstr("inside is a service, setting port.\n"));
  EXPECT_EQ(file("bin/inside.json"), "{\n  \"name\": \"inside\",\n  \"port\": 46000\n}");
  EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({{"inside", 46000}}));
}

// A FIFO as the home config made every command wait for a writer. The home
// file must be a regular file: the FIFO is passed over for the next name.
TEST_F(LocalbuildTest, HomeConfigThatIsAFifoIsPassedOver) {
  addRepo("ze-web", "web");
  startForge();
  ASSERT_EQ(::mkfifo((ws_ / "home/.ze-local.json").c_str(), 0644), 0);
  ToolResult result = runTool(ws_, toolOptions({"localbuild"}), std::chrono::seconds(30));
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(result.Err, ::testing::StartsWith("Using config file: " + (ws_ / "home/.ze-local.yaml") + "\n"));
  EXPECT_TRUE(exists("src/ze-web/web/index.html"));
}

// 100 KB of arrays nested 9,990 deep indent to some 600 MB: the copy is
// written as it is encoded and refused past 256 MiB, leaving no file and
// giving no port.
TEST_F(LocalbuildTest, RewrittenConfigPastTheCapIsRefusedAndRemoved) {
  addRepo("ze-deep", "deep-config");
  addRepo("ze-auth", "service");
  startForge();

  ToolResult result = localbuild();
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(result.Out, HasSubstr("looking for config file: src/ze-deep/deep.json\nError: write bin/deep.json: the "
                                    "rewritten config would be larger than the limit of 256 MiB\n"));
  EXPECT_THAT(result.Out, Not(HasSubstr("deep is a service")));
  EXPECT_FALSE(exists("bin/deep.json"));
  EXPECT_THAT(result.Out, HasSubstr("Running command: swagger2pdf [swagger/swagger.json ../../bin/deep.pdf]"));
  EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({{"auth", 46000}}));
}

// A tree 20,000 folders deep, left from an earlier build, is wiped with
// only 256 descriptors: removal holds a few folders open, not one per level.
TEST_F(LocalbuildTest, WipesATreeFarDeeperThanTheDescriptorLimit) {
  constexpr int depth = 20000;
  makeFolder(ws_ / "work/src");
  int fd = ::open((ws_ / "work/src").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth && fd >= 0; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int inner = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = inner;
  }
  ASSERT_GE(fd, 0);
  int leaf = ::openat(fd, "file", O_WRONLY | O_CREAT, 0644);
  ::close(leaf);
  ::close(fd);
  startForge();

  ToolOptions options = toolOptions({"localbuild"});
  options.ResourceLimits = {{RLIMIT_NOFILE, 256}};
  ToolResult result = runTool(ws_, options, buildDeadline);
  // rm copes with any depth; the workspace's own removal might not.
  std::system(fmt::format("rm -rf '{}/d'", ws_ / "work/src").c_str());
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  EXPECT_THAT(ownLines(result.Out), ::testing::ElementsAre("localbuild called", "Repository deleted successfully",
                                                           "Binaries deleted successfully"));
  EXPECT_TRUE(std::filesystem::is_empty(ws_ / "work/src"));
}

// Credentials in a clone URL or in the forge's address are printed masked,
// the whole user information (a token is often written as the user name):
// in the commands, the error lines, the hint and the summary. git still gets
// the URL as it is.
TEST_F(LocalbuildTest, CredentialsInURLsArePrintedMasked) {
  writeScript(ws_ / "fake-git/git", "printf '%s\\n' \"$@\" >> ../../git-args\nexit 1");
  addElement("ze-private", "https://bob:S3CRET@127.0.0.1:1/core/ze-private.git");
  addElement("ze-token", "https://T0KENS3CRET@127.0.0.1:1/core/ze-token.git");
  startForge();
  ToolOptions options = toolOptions({"localbuild"});
  options.Path = (ws_ / "fake-git") + ":" + *options.Path;
  ToolResult result = runTool(ws_, options, buildDeadline);
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  for (const char* name : {"ze-private", "ze-token"})
    EXPECT_THAT(result.Out, HasSubstr(fmt::format("Running command: git [clone https://***@127.0.0.1:1/core/{}.git] "
                                                  "in folder src\nCommand git failed with error: exit status 1\n",
                                                  name)));
  EXPECT_THAT(result.Err, HasSubstr("  failed: 2 (ze-private: git clone https://***@127.0.0.1:1/core/ze-private.git: "
                                    "exit status 1, ze-token: git clone https://***@127.0.0.1:1/core/ze-token.git: "
                                    "exit status 1)"));
  EXPECT_EQ(readFile(ws_ / "git-args"),
            "clone\nhttps://bob:S3CRET@127.0.0.1:1/core/ze-private.git\n"
            "clone\nhttps://T0KENS3CRET@127.0.0.1:1/core/ze-token.git\n");
  EXPECT_THAT(result.Out + result.Err, Not(HasSubstr("S3CRET")));

  // The forge's address, in the listing's error and the hint, and in the
  // refusal of an address that holds a bare "@" or no password.
  struct Case {
    std::string Server;
    std::string Error;  // on standard output
    std::string Hint;   // on standard error, if any
  };
  for (const Case& c : {
           Case{"bob:S3CRET@127.0.0.1:1", "Error: Get \"https://***@127.0.0.1:1/api/v1/users/core/repos\": ",
                "hint: no forge answers at \"***@127.0.0.1:1\""},
           Case{"https://bob:S3CRET@127.0.0.1:1/", "Error: Get \"https://***@127.0.0.1:1/api/v1/users/core/repos\": ",
                "hint: no forge answers at \"https://***@127.0.0.1:1/\""},
           Case{"https://bob:S3@CRET@127.0.0.1:1",
                "Error: server \"https://***@127.0.0.1:1\" is not a host name (with an optional :port)\n", ""},
           Case{"S3CRET@127.0.0.1:1", "Error: server \"***@127.0.0.1:1\" is not a host name (with an optional :port)\n",
                ""},
       }) {
    SCOPED_TRACE(c.Server);
    writeFile(ws_ / "home/.ze-local.yaml", fmt::format("server: {}\n", c.Server));
    ToolResult failed = runTool(ws_, toolOptions({"localbuild"}), buildDeadline);
    ASSERT_TRUE(failed.Exit.exitedWith(0)) << failed.Exit.describe();
    EXPECT_THAT(failed.Out, HasSubstr(c.Error));
    if (!c.Hint.empty()) {
      EXPECT_THAT(failed.Err, HasSubstr(c.Hint));
    }
    for (const char* secret : {"S3CRET", "CRET@"}) {
      EXPECT_THAT(failed.Out + failed.Err, Not(HasSubstr(secret)));
    }
  }
}

// Carriage returns, erase-line and clipboard (OSC 52) sequences and newlines
// in the forge's names and URLs would rewrite or forge the tool's lines; they
// are printed escaped, the way Go's %q writes them.
TEST_F(LocalbuildTest, ControlCharactersInNamesAndURLsArePrintedEscaped) {
  writeScript(ws_ / "fake-git/git", "exit 0");
  addElement(R"(ze-a\r\u001b[2KRepository : ze-fake)", "file:///nonexistent/a.git");
  addElement(R"(ze-b\u001b]52;c;aGk=\u0007)", "file:///nonexistent/b.git");
  addElement(R"(ze-c\nlocalbuild called\u007f)", "file:///nonexistent/c.git");
  addElement("ze-d", R"(file:///nonexistent/d\u001b[31m.git)");
  startForge();
  ToolOptions options = toolOptions({"localbuild"});
  options.Path = (ws_ / "fake-git") + ":" + *options.Path;
  ToolResult result = runTool(ws_, options, buildDeadline);
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe();
  for (const char* pass : {"Repository : ", "Repository: "}) {
    SCOPED_TRACE(pass);
    EXPECT_THAT(result.Out, HasSubstr(std::string("\n") + pass + R"(ze-a\r\x1b[2KRepository : ze-fake)" + "\n"));
    EXPECT_THAT(result.Out, HasSubstr(std::string("\n") + pass + R"(ze-b\x1b]52;c;aGk=\a)" + "\n"));
    EXPECT_THAT(result.Out, HasSubstr(std::string("\n") + pass + R"(ze-c\nlocalbuild called\x7f)" + "\n"));
  }
  EXPECT_THAT(result.Out, HasSubstr(R"(Running command: git [clone file:///nonexistent/d\x1b[31m.git] in folder src)"
                                    "\n"));
  // Newlines end lines; no other control character is left.
  EXPECT_EQ(std::count(result.Out.begin(), result.Out.end(), '\n'),
            std::count_if(result.Out.begin(), result.Out.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
      << result.Out;
}

}  // namespace
}  // namespace ze::e2e

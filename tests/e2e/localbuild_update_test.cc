// `ze-local localbuild --update` end to end: real git repositories (bare
// ones on disk, and served over HTTPS by the test forge), the real git, and
// a stand-in `go` that records each build and leaves an executable holding
// the sources it was built from, so that a test sees what was built, and
// from what.
#include "fixtures/forge/forge_server.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform_repos.h"
#include "support/scoped_state.h"
#include "tool_runner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string_view>

namespace ze::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ze::testing::haveProgram;

constexpr auto buildDeadline = std::chrono::seconds(120);
constexpr std::string_view stateFile = "bin/.localbuild-state.json";

// `go build` as the recipes run it, in src/NAME: appends NAME to the log,
// fails like the real one on the broken fixture, and writes NAME as a
// script whose comments are the .go files it was built from. When NAME is
// $GO_STANDIN_INTERRUPT it sends SIGINT to the tool that started it first:
// a Ctrl-C in the middle of a build.
constexpr std::string_view goStandIn = R"sh(
[ "$1" = build ] || { echo "go stand-in: only 'go build'" >&2; exit 2; }
name=$(basename "$(pwd)")
echo "$name" >> "$GO_STANDIN_LOG"
[ "$name" = "${GO_STANDIN_INTERRUPT:-}" ] && kill -INT "$PPID"
if grep -q undefinedCall ./*.go; then echo "./main.go:3:15: undefined: undefinedCall" >&2; exit 1; fi
{ echo '#!/bin/sh'; cat ./*.go | sed 's/^/# /'; } > "$name"
chmod +x "$name"
)sh";

std::vector<std::string> summaryLines(const std::string& err) {
  std::vector<std::string> lines;
  size_t start = err.find("Summary:\n");
  if (start == std::string::npos) return lines;
  std::istringstream in(err.substr(start));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string shellQuoted(const std::string& text) { return "'" + text + "'"; }

class LocalbuildUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::sharedCertificates().Error, "");
    if (!haveProgram("git")) GTEST_SKIP() << "git is not installed";
    makeFolder(ws_ / "forge");
    makeFolder(ws_ / "work");
    writeScript(ws_ / "fakes/go", goStandIn);
  }

  // A bare repository of `kind` (see make-repo.sh); its element in the
  // listing names it by a file:// URL, or, `served`, by the forge's git
  // endpoint.
  void addRepo(const std::string& name, const std::string& kind, bool served = false) {
    std::string cloneURL = makeRepo(ws_ / "git", name, kind);
    addElement(name, served ? fmt::format("https://@FORGE@/git/{}.git", name) : cloneURL);
  }

  void addElement(const std::string& name, const std::string& cloneURL) {
    elements_.push_back(fmt::format(R"({{"name": "{}", "clone_url": "{}"}})", name, cloneURL));
  }

  // The listing is read when the forge starts: a new one, a new forge.
  void startForge(const std::vector<std::string>& flags = {}) {
    ASSERT_EQ(serveListing(forge_, ws_, elements_, flags), "");
  }

  // Runs `script` with sh in the workspace; fails the test when it fails.
  void shell(const std::string& script) {
    std::string cmd = fmt::format("cd {} && ( {} ) >/dev/null 2>&1", shellQuoted(ws_.path()), script);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
  }

  // A new commit on the forge's side of `name`, changing `file`.
  void pushCommit(const std::string& name, const std::string& file, const std::string& content) {
    std::string scratch = ws_ / ("scratch-" + name);
    shell(
        fmt::format("rm -rf {0} && git clone -q git/{1}.git {0} && printf '%s' {2} > {0}/{3} && git -C {0} add -A && "
                    "git -C {0} -c user.name=t -c user.email=t@localhost commit -qm change && git -C {0} push -q",
                    shellQuoted(scratch), name, shellQuoted(content), file));
  }

  // A commit made by the developer in `work`/src/NAME.
  void localCommit(const std::string& work, const std::string& name, const std::string& file,
                   const std::string& content) {
    std::string folder = fmt::format("{}/src/{}", work, name);
    shell(
        fmt::format("printf '%s' {} > {}/{} && git -C {} -c user.name=dev -c user.email=dev@localhost commit -qam "
                    "mine",
                    shellQuoted(content), folder, file, folder));
  }

  ToolOptions toolOptions(std::vector<std::string> args, const std::string& work = "work") const {
    ToolOptions options;
    options.Args = std::move(args);
    options.CWD = work;
    options.Path = fmt::format("{}:{}/stand-ins:/usr/local/bin:/usr/bin:/bin", ws_ / "fakes", platformDir);
    options.Env = {testing::sharedCertificates().Files.trustVariable(),
                   {"GIT_SSL_CAINFO", testing::sharedCertificates().Files.caFile()},
                   {"GO_STANDIN_LOG", ws_ / "builds.log"}};
    return options;
  }

  ToolResult update(std::vector<std::string> more = {}, const std::string& work = "work") {
    std::vector<std::string> args = {"localbuild", "--update"};
    args.insert(args.end(), more.begin(), more.end());
    return runTool(ws_, toolOptions(args, work), buildDeadline);
  }

  // The repositories built since the last call, in the order they were.
  std::vector<std::string> newBuilds() {
    std::string log = readFile(ws_ / "builds.log").value_or("");
    std::vector<std::string> builds;
    std::istringstream in(log.substr(std::min(seenLog_, log.size())));
    for (std::string line; std::getline(in, line);) builds.push_back(line);
    seenLog_ = log.size();
    return builds;
  }

  std::string file(const std::string& relative, const std::string& work = "work") const {
    return readFile(ws_ / (work + "/" + relative)).value_or("<missing>");
  }
  bool exists(const std::string& relative) const { return entryExists(ws_ / ("work/" + relative)); }

  // Every entry under `work`/bin/ but the state file, with its content
  // (files) or kind: what a run leaves there.
  std::map<std::string, std::string> binTree(const std::string& work = "work") const {
    std::map<std::string, std::string> tree;
    std::string root = ws_ / (work + "/bin");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      std::string path = std::filesystem::relative(entry.path(), root).string();
      if (path == ".localbuild-state.json") continue;
      tree[path] = entry.is_symlink()     ? "<link>"
                   : entry.is_directory() ? "<folder>"
                                          : readFile(entry.path().string()).value_or("<unreadable>");
    }
    return tree;
  }

  TempFolder ws_ = makeWorkspace();
  testing::ForgeServer forge_;
  std::vector<std::string> elements_;
  size_t seenLog_ = 0;
};

#define ASSERT_RAN(result) ASSERT_TRUE((result).Exit.exitedWith(0)) << (result).Exit.describe() << (result).Err

// The first --update builds everything and says why; a rerun with nothing
// changed builds nothing, keeps bin/ as it was and counts every repository
// as unchanged.
TEST_F(LocalbuildUpdateTest, NoChangeRerunBuildsNothing) {
  addRepo("ze-auth", "service");
  addRepo("ze-peer", "service");
  addRepo("ze-web", "web");
  startForge();

  ToolResult first = update();
  ASSERT_RAN(first);
  EXPECT_THAT(first.Out, HasSubstr("Building everything: no state file from an earlier --update "
                                   "(bin/.localbuild-state.json)\n"));
  EXPECT_THAT(first.Out, Not(HasSubstr("deleted successfully")));
  EXPECT_EQ(newBuilds(), (std::vector<std::string>{"ze-auth", "ze-peer"}));
  EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({{"auth", 46000}, {"peer", 46001}}));
  auto before = binTree();

  ToolResult second = update();
  ASSERT_RAN(second);
  EXPECT_EQ(newBuilds(), std::vector<std::string>{});
  EXPECT_THAT(second.Out, Not(HasSubstr("Building everything")));
  EXPECT_THAT(second.Out, Not(HasSubstr("Running command: go")));
  EXPECT_THAT(second.Out, Not(HasSubstr("Running command: flutter")));
  EXPECT_THAT(second.Out, HasSubstr("Running command: git [fetch origin] in folder src/ze-auth\n"));
  for (const char* name : {"ze-auth", "ze-peer", "ze-web"})
    EXPECT_THAT(second.Out, HasSubstr(fmt::format("Repository: {}\n", name) +
                                      (std::string_view(name) == "ze-web" ? "" : "looking for config file: ")));
  EXPECT_THAT(second.Out, HasSubstr("ze-web: up to date\n"));
  EXPECT_THAT(second.Out, HasSubstr("auth is a service, setting port.\nze-auth: up to date\n"));
  EXPECT_EQ(binTree(), before);
  auto lines = summaryLines(second.Err);
  ASSERT_EQ(lines.size(), 16u) << second.Err;
  EXPECT_EQ(lines[3], "  cloned: 0");
  EXPECT_EQ(lines[4], "  updated: 0");
  EXPECT_EQ(lines[5], "  unchanged: 3");
  EXPECT_EQ(lines[6], "  kept: 0");
  EXPECT_EQ(lines[7], "  removed: 0");
  EXPECT_EQ(lines[8], "  built: 0");
}

// A new commit on the forge reaches one clone: fetched, fast-forwarded and
// built alone, from the new source; the others stay as they were.
TEST_F(LocalbuildUpdateTest, NewCommitOnTheForgeIsFetchedAndBuiltAlone) {
  addRepo("ze-auth", "service");
  addRepo("ze-peer", "service");
  startForge();
  ASSERT_RAN(update());
  newBuilds();
  std::string authBefore = file("bin/ze-auth");

  pushCommit("ze-peer", "extra.go", "package main // the new commit\n");
  ToolResult result = update();
  ASSERT_RAN(result);
  EXPECT_EQ(newBuilds(), std::vector<std::string>{"ze-peer"});
  EXPECT_THAT(result.Out, HasSubstr("Running command: git [merge --ff-only @{upstream}] in folder src/ze-peer\n"));
  EXPECT_THAT(result.Out, Not(HasSubstr("in folder src/ze-auth\nRunning command: git [merge")));
  EXPECT_THAT(file("bin/ze-peer"), HasSubstr("# package main // the new commit"));
  EXPECT_THAT(file("src/ze-peer/extra.go"), HasSubstr("the new commit"));
  EXPECT_EQ(file("bin/ze-auth"), authBefore);
  EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({{"auth", 46000}, {"peer", 46001}}));
  auto lines = summaryLines(result.Err);
  ASSERT_EQ(lines.size(), 16u) << result.Err;
  EXPECT_EQ(lines[4], "  updated: 1");
  EXPECT_EQ(lines[5], "  unchanged: 1");
}

// A developer's uncommitted edit and local commit stay exactly as they are,
// even with a new commit waiting on the forge; each such service is built
// from its work tree, and once built, counts as unchanged until it changes.
TEST_F(LocalbuildUpdateTest, LocalEditsAndCommitsAreKeptAndBuilt) {
  addRepo("ze-auth", "service");
  addRepo("ze-peer", "service");
  startForge();
  ASSERT_RAN(update());
  newBuilds();

  localCommit("work", "ze-auth", "main.go", "package main // committed by the developer\n");
  writeFile(ws_ / "work/src/ze-peer/main.go", "package main // edited, not committed\n");
  writeFile(ws_ / "work/src/ze-peer/notes.txt", "untracked\n");
  pushCommit("ze-peer", "extra.go", "package main // upstream\n");
  pushCommit("ze-auth", "extra.go", "package main // upstream\n");

  ToolResult result = update();
  ASSERT_RAN(result);
  EXPECT_THAT(result.Out, HasSubstr("ze-auth: kept as it is: local commits\n"));
  EXPECT_THAT(result.Out, HasSubstr("ze-peer: kept as it is: local changes\n"));
  EXPECT_THAT(result.Out, Not(HasSubstr("merge --ff-only")));
  EXPECT_EQ(newBuilds(), (std::vector<std::string>{"ze-auth", "ze-peer"}));
  EXPECT_THAT(file("bin/ze-auth"), HasSubstr("# package main // committed by the developer"));
  EXPECT_THAT(file("bin/ze-peer"), HasSubstr("# package main // edited, not committed"));
  EXPECT_EQ(file("src/ze-peer/main.go"), "package main // edited, not committed\n");
  EXPECT_EQ(file("src/ze-peer/notes.txt"), "untracked\n");
  EXPECT_FALSE(exists("src/ze-peer/extra.go"));
  EXPECT_FALSE(exists("src/ze-auth/extra.go"));

  // Nothing new: the kept trees are not built again.
  ToolResult again = update();
  ASSERT_RAN(again);
  EXPECT_EQ(newBuilds(), std::vector<std::string>{});
  // Another edit of the same file is another source.
  writeFile(ws_ / "work/src/ze-peer/notes.txt", "untracked, changed\n");
  ASSERT_RAN(update());
  EXPECT_EQ(newBuilds(), std::vector<std::string>{"ze-peer"});
}

// Ports stay with their services: a repository listed first gets the
// lowest free port, the others keep theirs; one that leaves the list takes
// its program, config, PDF and route out of bin/ and frees its port, which
// the next new service gets.
TEST_F(LocalbuildUpdateTest, PortsStayAndRemovedRepositoriesLeaveBin) {
  addRepo("ze-auth", "service");
  addRepo("ze-peer", "service");
  startForge();
  ASSERT_RAN(update());

  elements_.clear();
  addRepo("ze-mail", "service");
  addRepo("ze-auth", "service");
  addRepo("ze-peer", "service");
  startForge();
  ToolResult added = update();
  ASSERT_RAN(added);
  EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({{"auth", 46000}, {"mail", 46002}, {"peer", 46001}}));
  EXPECT_THAT(file("bin/mail.json"), HasSubstr("\"port\": 46002\n}"));
  EXPECT_THAT(file("bin/peer.json"), HasSubstr("\"port\": 46001\n}"));

  elements_.erase(elements_.begin() + 2);  // ze-peer
  startForge();
  ToolResult removed = update();
  ASSERT_RAN(removed);
  EXPECT_THAT(removed.Out, HasSubstr("ze-peer: removed bin/peer.pdf: no longer listed\n"
                                     "ze-peer: removed bin/ze-peer: no longer listed\n"
                                     "ze-peer: removed bin/peer.json: no longer listed\n"
                                     "ze-peer: route /peer removed from bin/Caddyfile: no longer listed\n"
                                     "ze-peer: port 46001 freed: no longer listed\n"));
  EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({{"auth", 46000}, {"mail", 46002}}));
  for (const char* gone : {"bin/ze-peer", "bin/peer.json", "bin/peer.pdf"}) EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_TRUE(exists("src/ze-peer/main.go"));  // the clone is the developer's
  EXPECT_EQ(summaryLines(removed.Err).at(7), "  removed: 1");

  addRepo("ze-chat", "service");
  startForge();
  ASSERT_RAN(update());
  EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({{"auth", 46000}, {"chat", 46001}, {"mail", 46002}}));
}

// A service whose config loses its "port" frees it; two repositories of
// one short name keep the default mode's rule (the later one's config and
// route), and the earlier one's port is not handed out to another.
TEST_F(LocalbuildUpdateTest, ServicesThatStopBeingServicesAndSharedShortNames) {
  addRepo("ze-auth", "service");
  addRepo("zz-auth", "service");
  addRepo("ze-peer", "service");
  startForge();
  ASSERT_RAN(update());
  EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({{"auth", 46001}, {"peer", 46002}}));

  pushCommit("ze-peer", "peer.json", R"({"name": "peer"})");
  addRepo("ze-mail", "service");
  startForge();
  ToolResult result = update();
  ASSERT_RAN(result);
  EXPECT_THAT(result.Out, HasSubstr("ze-peer: port 46002 freed: no longer a service\n"
                                    "ze-peer: removed bin/peer.json: no longer a service\n"));
  EXPECT_FALSE(exists("bin/peer.json"));
  // 46000 is still ze-auth's, though only zz-auth's config is in bin/.
  EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({{"auth", 46001}, {"mail", 46002}}));
  EXPECT_THAT(file("bin/auth.json"), HasSubstr("\"port\": 46001\n}"));
  newBuilds();
  ASSERT_RAN(update());
  EXPECT_EQ(newBuilds(), std::vector<std::string>{});  // the shared outputs settle
}

// A state file that cannot be trusted means building everything, said in
// one line; the run goes on and leaves a good state file behind.
TEST_F(LocalbuildUpdateTest, UntrustedStateFileBuildsEverything) {
  addRepo("ze-auth", "service");
  addRepo("ze-web", "web");
  startForge();
  ASSERT_RAN(update());
  std::string good = file(std::string(stateFile));
  ASSERT_THAT(good, HasSubstr("\"version\": 1"));

  struct Case {
    std::string State;
    std::string Line;
  };
  std::string otherWorkspace = good;
  otherWorkspace.replace(otherWorkspace.find("\"workspace\": \"") + 14, 1, "/elsewhere");
  std::vector<Case> cases = {
      {"{\"version\": 1, \"repositories\": {",
       "Building everything: the state file bin/.localbuild-state.json is "
       "corrupt (unexpected end of JSON input)"},
      {"\x01\x02 binary junk", "Building everything: the state file bin/.localbuild-state.json is corrupt"},
      {"{\"version\": 7}",
       "Building everything: the state file bin/.localbuild-state.json has version 7, which "
       "this ze-local does not know"},
      {otherWorkspace,
       "Building everything: the state file bin/.localbuild-state.json was written for another "
       "workspace (/elsewhere"},
      {"", "Building everything: the state file bin/.localbuild-state.json is corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    writeFile(ws_ / ("work/" + std::string(stateFile)), c.State);
    newBuilds();
    ToolResult result = update();
    ASSERT_RAN(result);
    EXPECT_THAT(result.Out, HasSubstr(c.Line));
    EXPECT_EQ(newBuilds(), std::vector<std::string>{"ze-auth"});
    EXPECT_THAT(result.Out, HasSubstr("Running command: flutter [build web] in folder src/ze-web\n"));
    EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({{"auth", 46000}}));
    EXPECT_THAT(file("bin/web/index.html"), HasSubstr("Platform front end"));
    EXPECT_THAT(file(std::string(stateFile)), HasSubstr("\"version\": 1"));
  }
  std::filesystem::remove(ws_ / ("work/" + std::string(stateFile)));
  ToolResult missing = update();
  EXPECT_THAT(missing.Out, HasSubstr("Building everything: no state file from an earlier --update"));
}

// The state file says what a removed repository left in bin/; nothing but
// what its recipe would write there is taken from it, whatever it says.
TEST_F(LocalbuildUpdateTest, RemovalsTakeNoOtherPathFromTheStateFile) {
  addRepo("ze-auth", "service");
  startForge();
  ASSERT_RAN(update());
  auto state = json::parse(file(std::string(stateFile)));
  ASSERT_TRUE(state);
  json::Object& repos = state->asObject().at("repositories").asObject();
  json::Value forged = repos.at("ze-auth");
  forged.asObject()["short_name"] = "x/../../victim";
  forged.asObject()["outputs"] =
      json::Object{{"../victim", "file 1 1.0 1:1"}, {"src/ze-auth/main.go", "x"}, {"bin/Caddyfile", "x"}};
  repos["ze-gone"] = forged;
  repos["../victim"] = forged;
  writeFile(ws_ / ("work/" + std::string(stateFile)), json::writeIndented(*state));
  writeFile(ws_ / "work/victim", "keep me\n");
  writeFile(ws_ / "work/victim.json", "keep me\n");

  ToolResult result = update();
  ASSERT_RAN(result);
  EXPECT_EQ(file("victim"), "keep me\n");
  EXPECT_EQ(file("victim.json"), "keep me\n");
  EXPECT_TRUE(exists("src/ze-auth/main.go"));
  EXPECT_EQ(file("bin/Caddyfile"), expectedCaddyfile({{"auth", 46000}}));
  EXPECT_THAT(result.Out, HasSubstr("ze-gone: port 46000 freed: no longer listed\n"));
  EXPECT_THAT(result.Out, HasSubstr("../victim: port 46000 freed: no longer listed\n"));
  EXPECT_THAT(result.Out, Not(HasSubstr("removed")));
}

// Ctrl-C in the middle of a build, then a second --update: bin/ ends as a
// run that was never stopped leaves it, and only what the stopped run had
// not finished is built again.
TEST_F(LocalbuildUpdateTest, InterruptedRunThenRerunEqualsCleanRun) {
  addRepo("ze-auth", "service");
  addRepo("ze-mail", "service");
  addRepo("ze-peer", "service");
  addRepo("ze-web", "web");
  startForge();
  makeFolder(ws_ / "clean");
  ASSERT_RAN(update({}, "clean"));
  auto clean = binTree("clean");
  newBuilds();

  ToolOptions interrupted = toolOptions({"localbuild", "--update"});
  interrupted.Env.emplace_back("GO_STANDIN_INTERRUPT", "ze-mail");
  ToolResult stopped = runTool(ws_, interrupted, buildDeadline);
  EXPECT_EQ(stopped.Exit.Signal, SIGINT) << stopped.Exit.describe();
  EXPECT_EQ(newBuilds(), (std::vector<std::string>{"ze-auth", "ze-mail"}));
  EXPECT_FALSE(exists("bin/Caddyfile"));

  ToolResult rerun = update();
  ASSERT_RAN(rerun);
  EXPECT_THAT(rerun.Out, Not(HasSubstr("Building everything")));
  EXPECT_EQ(newBuilds(), (std::vector<std::string>{"ze-mail", "ze-peer"}));
  EXPECT_EQ(binTree(), clean);
}

// --report, field by field, for every action a repository can have.
TEST_F(LocalbuildUpdateTest, ReportNamesEveryRepositoryFieldByField) {
  addRepo("ze-auth", "service");
  addRepo("ze-peer", "service");
  addRepo("ze-mine", "service");
  addRepo("ze-broken", "broken");
  addRepo("ze-web", "web");
  addRepo("ze-lib-x", "module-noconfig");
  addElement("ze-far", "https://core:hunter2@127.0.0.1:1/ze-far.git");
  startForge();
  ASSERT_RAN(update());
  pushCommit("ze-peer", "extra.go", "package main\n");
  localCommit("work", "ze-mine", "main.go", "package main // mine\n");

  ToolResult result = update({"--report", "../report.json"});
  ASSERT_RAN(result);
  auto text = readFile(ws_ / "report.json");
  ASSERT_TRUE(text) << result.Out;
  EXPECT_THAT(*text, Not(HasSubstr("hunter2")));
  std::string peerCommit;
  shell(fmt::format("git -C work/src/ze-peer rev-parse HEAD > {}", shellQuoted(ws_ / "peer-commit")));
  peerCommit = readFile(ws_ / "peer-commit").value_or("");
  peerCommit.pop_back();

  auto document = json::parse(*text);
  ASSERT_TRUE(document) << *text;
  EXPECT_EQ(*document->find("version"), json::Value(1));
  EXPECT_THAT(document->find("started")->asString(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_TRUE(document->find("duration_ms")->isNumber());
  EXPECT_EQ(*document->find("services"), json::Value(json::Object{{"auth", 46000}, {"mine", 46002}, {"peer", 46001}}));
  const json::Array& repos = document->find("repositories")->asArray();
  ASSERT_EQ(repos.size(), 7u);
  auto field = [&](size_t i, std::string_view key) { return *repos[i].find(key); };
  struct Expected {
    std::string Name;
    std::string Action;
    json::Value Reason;
    bool Built;
    json::Value Port;
    json::Array Outputs;
  };
  std::vector<Expected> expected = {
      {"ze-auth", "unchanged", nullptr, false, 46000, {"bin/ze-auth", "bin/auth.pdf", "bin/auth.json"}},
      {"ze-peer", "updated", nullptr, true, 46001, {"bin/ze-peer", "bin/peer.pdf", "bin/peer.json"}},
      {"ze-mine", "kept", "local commits", true, 46002, {"bin/ze-mine", "bin/mine.pdf", "bin/mine.json"}},
      {"ze-broken", "failed", nullptr, false, nullptr, {}},
      {"ze-web", "unchanged", nullptr, false, nullptr, {"bin/web"}},
      {"ze-lib-x", "skipped", "excluded", false, nullptr, {}},
      {"ze-far", "failed", nullptr, false, nullptr, {}},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].Name);
    EXPECT_EQ(field(i, "name"), json::Value(expected[i].Name));
    EXPECT_EQ(field(i, "action"), json::Value(expected[i].Action));
    EXPECT_EQ(field(i, "reason"), expected[i].Reason);
    EXPECT_EQ(field(i, "built"), json::Value(expected[i].Built));
    EXPECT_EQ(field(i, "port"), expected[i].Port);
    EXPECT_EQ(json::writeIndented(field(i, "outputs")), json::writeIndented(expected[i].Outputs));
    EXPECT_TRUE(field(i, "duration_ms").isNumber());
    bool cloned = expected[i].Action != "skipped" && expected[i].Name != "ze-far";
    EXPECT_EQ(field(i, "commit").isString(), cloned);
    EXPECT_EQ(field(i, "error").isString(), expected[i].Action == "failed");
  }
  EXPECT_EQ(field(1, "commit"), json::Value(peerCommit));
  EXPECT_EQ(field(6, "clone_url"), json::Value("https://***@127.0.0.1:1/ze-far.git"));
  EXPECT_THAT(field(3, "error").asString(), HasSubstr("go: exit status 1"));
  EXPECT_THAT(field(6, "error").asString(), HasSubstr("git: exit status 128"));
}

// --report without --update, and when the run fails before any repository:
// the file is written all the same, and standard output is what it is
// without the flag.
TEST_F(LocalbuildUpdateTest, ReportInTheDefaultModeAndOnAFailedListing) {
  addRepo("ze-auth", "service");
  startForge();
  ToolResult plain = runTool(ws_, toolOptions({"localbuild"}), buildDeadline);
  ToolResult reported = runTool(ws_, toolOptions({"localbuild", "--report", "../default.json"}), buildDeadline);
  ASSERT_RAN(reported);
  EXPECT_EQ(reported.Out, plain.Out);
  auto document = json::parse(readFile(ws_ / "default.json").value_or(""));
  ASSERT_TRUE(document);
  const json::Value& auth = document->find("repositories")->asArray().at(0);
  EXPECT_EQ(*auth.find("action"), json::Value("cloned"));
  EXPECT_EQ(*auth.find("built"), json::Value(true));
  EXPECT_EQ(*auth.find("port"), json::Value(46000));
  EXPECT_TRUE(auth.find("commit")->isString());
  EXPECT_EQ(*document->find("error"), json::Value(nullptr));

  ASSERT_EQ(forge_.stop(), "");
  ASSERT_EQ(forge_.start(testing::sharedCertificates().Files, ws_ / "forge", "[]", {"--status", "500"}), "");
  writeFile(ws_ / "home/.ze-local.yaml", fmt::format("server: {}\ntoken: s3cret\n", forge_.server()));
  ToolResult failed = update({"--report", "../failed.json"});
  ASSERT_RAN(failed);
  std::string text = readFile(ws_ / "failed.json").value_or("<missing>");
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));
  auto failure = json::parse(text);
  ASSERT_TRUE(failure) << text;
  EXPECT_EQ(*failure->find("repositories"), json::Value(json::Array{}));
  EXPECT_THAT(failure->find("error")->asString(), HasSubstr("500"));
}

// Over HTTPS from the forge's own git endpoint, an update's fetch carries
// the token as the clone did, through git's environment: the forge sees it
// on every request, and it is in no file of the workspace and no output.
// With eight jobs the output is that of one.
TEST_F(LocalbuildUpdateTest, FetchesCarryTheTokenAndJobsKeepTheOutput) {
  const std::string token = "t0ken-for-fetches";
  addRepo("ze-auth", "service", true);
  addRepo("ze-peer", "service", true);
  addRepo("ze-web", "web", true);
  startForge({"--token", token, "--git-root", ws_ / "git"});
  writeFile(ws_ / "home/.ze-local.yaml", fmt::format("server: {}\ntoken: {}\n", forge_.server(), token));
  makeFolder(ws_ / "eight");
  for (const char* work : {"work", "eight"}) ASSERT_RAN(update({}, work));
  pushCommit("ze-peer", "extra.go", "package main\n");

  ToolResult one = update({"-j", "1", "--report", "../one.json"}, "work");
  ToolResult eight = update({"-j", "8"}, "eight");
  ASSERT_RAN(one);
  ASSERT_RAN(eight);
  EXPECT_EQ(eight.Out, one.Out);
  EXPECT_EQ(binTree("eight"), binTree("work"));
  EXPECT_THAT(one.Out, HasSubstr("Running command: git [fetch origin] in folder src/ze-web\n"));
  EXPECT_THAT(one.Out, HasSubstr("in folder src/ze-peer\n"));
  for (const std::string& text : {one.Out + one.Err, eight.Out + eight.Err, file("src/ze-peer/.git/config"),
                                  file(std::string(stateFile)), readFile(ws_ / "one.json").value_or("")})
    EXPECT_THAT(text, Not(HasSubstr(token)));

  ASSERT_EQ(forge_.stop(), "");
  size_t fetches = 0;
  for (const std::string& line : forge_.requests()) {
    EXPECT_THAT(line, ::testing::EndsWith("\tauthorization=token")) << line;
    if (line.starts_with("GET /git/ze-peer.git/info/refs")) ++fetches;
  }
  EXPECT_GE(fetches, 4u);  // two clones, two fetches
}

// What is in src/ under a repository's name but is not a clone of its
// listed URL is left alone, said so, and not built.
TEST_F(LocalbuildUpdateTest, WhatIsNoCloneOfTheListedURLIsLeftAlone) {
  addRepo("ze-auth", "service");
  addRepo("ze-other", "service");
  addRepo("ze-plain", "service");
  addRepo("ze-linked", "service");
  startForge();
  ASSERT_RAN(update());
  newBuilds();
  shell("git -C work/src/ze-other remote set-url origin https://example.invalid/other.git");
  shell("rm -rf work/src/ze-plain/.git && echo 'package main // edit' > work/src/ze-plain/main.go");
  shell("mv work/src/ze-linked work/linked-elsewhere && ln -s ../linked-elsewhere work/src/ze-linked");

  ToolResult result = update();
  ASSERT_RAN(result);
  EXPECT_THAT(result.Out, HasSubstr("ze-other: left alone: its origin is not the listed clone URL\n"));
  EXPECT_THAT(result.Out, HasSubstr("ze-plain: left alone: not a git work tree\n"));
  EXPECT_THAT(result.Out, HasSubstr("ze-linked: left alone: a symbolic link\n"));
  EXPECT_EQ(newBuilds(), std::vector<std::string>{});
  EXPECT_EQ(file("src/ze-plain/main.go"), "package main // edit\n");
  EXPECT_EQ(file("bin/Caddyfile"),
            expectedCaddyfile({{"auth", 46000}, {"linked", 46003}, {"other", 46001}, {"plain", 46002}}));
}

// The update setting, from the config file or ZE_LOCAL_UPDATE, turns every
// run into an --update; a value that is neither true nor false is reported
// and the default kept.
TEST_F(LocalbuildUpdateTest, UpdateSettingFromTheConfigOrTheEnvironment) {
  addRepo("ze-web", "web");
  startForge();
  struct Case {
    std::string Config;
    std::string Variable;  // ZE_LOCAL_UPDATE, empty for unset
    bool Updates;
    std::string Err;
  };
  const std::vector<Case> cases = {
      {"update: true\n", "", true, ""},
      {"", "true", true, ""},
      {"update: TRUE\n", "false", false, ""},
      {"update: maybe\n", "", false, "Ignoring update \"maybe\": not true or false\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Config + c.Variable);
    writeFile(ws_ / "home/.ze-local.yaml", fmt::format("server: {}\n{}", forge_.server(), c.Config));
    ToolOptions options = toolOptions({"localbuild"});
    if (!c.Variable.empty()) options.Env.emplace_back("ZE_LOCAL_UPDATE", c.Variable);
    ToolResult result = runTool(ws_, options, buildDeadline);
    ASSERT_RAN(result);
    EXPECT_EQ(result.Out.find("Repository deleted successfully") == std::string::npos, c.Updates) << result.Out;
    EXPECT_EQ(result.Err.find("  unchanged: ") != std::string::npos, c.Updates) << result.Err;
    EXPECT_EQ(result.Err.find("Ignoring update") != std::string::npos, !c.Err.empty());
    if (!c.Err.empty()) {
      EXPECT_THAT(result.Err, HasSubstr(c.Err));
    }
  }
}

}  // namespace
}  // namespace ze::e2e

// The pieces --update keeps between runs and reads from git: ports that
// stay, the state file and its faults, the porcelain status, the report.
#include "builder/git_work_tree.h"
#include "builder/port_allocation.h"
#include "builder/run_report.h"
#include "builder/workspace_state.h"
#include "json/reader.h"
#include "support/files.h"
#include "support/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace ze::builder {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(PortBook, CountingGivesEachServiceTheNextPortInTurn) {
  PortBook ports = PortBook::counting(46000);
  EXPECT_EQ(ports.offer("ze-a"), 46000);
  ports.take("ze-a", 46000);
  EXPECT_EQ(ports.offer("ze-b"), 46001);
  // Offered but no service: the port goes to the next one.
  EXPECT_EQ(ports.offer("ze-c"), 46001);
  ports.take("ze-c", 46001);
  EXPECT_EQ(ports.offer("ze-a"), 46002);  // a fresh build never keeps one
}

TEST(PortBook, KeepingHoldsPortsAndFillsTheLowestGap) {
  PortBook ports = PortBook::keeping(46000, {{"ze-auth", 46000}, {"ze-mail", 46002}, {"ze-old", 46004}});
  EXPECT_EQ(ports.offer("ze-mail"), 46002);
  EXPECT_EQ(ports.offer("ze-new"), 46001);
  ports.take("ze-new", 46001);
  EXPECT_EQ(ports.offer("ze-next"), 46003);
  EXPECT_EQ(ports.release("ze-old"), 46004);
  EXPECT_EQ(ports.release("ze-old"), std::nullopt);
  ports.take("ze-next", 46003);
  EXPECT_EQ(ports.offer("ze-last"), 46004);  // freed, so handed out again
  EXPECT_EQ(ports.heldBy("ze-auth"), 46000);
  EXPECT_EQ(ports.heldBy("ze-last"), std::nullopt);
}

std::string porcelain(std::vector<std::string> records) {
  std::string text;
  for (const auto& record : records) text += record + '\0';
  return text;
}

TEST(WorkTreeStatus, ReadsTheBranchAndTheChanges) {
  struct Case {
    std::vector<std::string> Records;
    std::optional<std::string> Keep;
    bool Changed;
    size_t Untracked;
  };
  const std::string branch = "# branch.oid 0123abcd";
  const std::vector<Case> cases = {
      {{branch, "# branch.head main", "# branch.upstream origin/main", "# branch.ab +0 -3"}, std::nullopt, false, 0},
      {{branch, "# branch.head main", "# branch.upstream origin/main", "# branch.ab +2 -0"}, "local commits", false, 0},
      {{branch, "# branch.head main", "# branch.upstream origin/main", "# branch.ab +0 -0",
        "1 .M N... 100644 100644 100644 aaaa bbbb main.go"},
       "local changes", true, 0},
      {{branch, "# branch.head main", "# branch.upstream origin/main", "# branch.ab +1 -1", "? notes.txt", "? a b/c"},
       "local changes and local commits", false, 2},
      {{branch, "# branch.head main", "# branch.upstream origin/main", "# branch.ab +0 -0",
        "2 R. N... 100644 100644 100644 aaaa aaaa R100 new.go", "old.go"},
       "local changes", true, 0},
      {{branch, "# branch.head (detached)"}, "detached HEAD", false, 0},
      {{branch, "# branch.head topic"}, "no upstream branch", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Records.back());
    auto status = parseWorkTreeStatus(porcelain(c.Records));
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->Commit, "0123abcd");
    EXPECT_EQ(reasonToKeep(*status), c.Keep);
    EXPECT_EQ(status->Changed, c.Changed);
    EXPECT_EQ(status->Untracked.size(), c.Untracked);
  }
  auto initial = parseWorkTreeStatus(porcelain({"# branch.oid (initial)", "# branch.head main"}));
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->Commit, "");
  for (const char* bad : {"# branch.ab +x -1", "X what is this"})
    EXPECT_FALSE(parseWorkTreeStatus(porcelain({bad}))) << bad;
}

class WorkspaceStateTest : public ::testing::Test {
 protected:
  std::string path() const { return folder_ / "state.json"; }
  testing::TempFolder folder_;
};

TEST_F(WorkspaceStateTest, WhatIsWrittenIsReadBack) {
  WorkspaceState state;
  state["ze-auth"] = {.ShortName = "auth",
                      .Port = 46000,
                      .Built = true,
                      .Source = "commit abc",
                      .Recipe = "go\tbuild\n",
                      .Outputs = {{"bin/ze-auth", "file 10 1.000000001 2:3"}}};
  state["ze-web"] = {.ShortName = "web", .Port = std::nullopt, .Built = false};
  StateFile file(path(), "/ws", {});
  ASSERT_TRUE(file.put("ze-auth", state["ze-auth"]));
  ASSERT_TRUE(file.put("ze-web", state["ze-web"]));
  ASSERT_TRUE(file.put("ze-gone", RepositoryState{}));
  ASSERT_TRUE(file.put("ze-gone", std::nullopt));
  EXPECT_FALSE(testing::entryExists(path() + ".tmp"));

  LoadedState loaded = loadWorkspaceState(path(), "/ws");
  EXPECT_EQ(loaded.Problem, "");
  ASSERT_EQ(loaded.State.size(), 2u);
  EXPECT_EQ(loaded.State["ze-auth"].Port, 46000);
  EXPECT_EQ(loaded.State["ze-auth"].Outputs, state["ze-auth"].Outputs);
  EXPECT_EQ(loaded.State["ze-auth"].Recipe, "go\tbuild\n");
  EXPECT_TRUE(loaded.State["ze-auth"].Built);
  EXPECT_EQ(loaded.State["ze-web"].Port, std::nullopt);
}

TEST_F(WorkspaceStateTest, AnUntrustedFileMeansBuildingEverything) {
  const std::string good = stateDocument({{"ze-a", {.ShortName = "a", .Port = 46000}}}, "/ws");
  struct Case {
    std::optional<std::string> Content;  // nullopt: no file
    std::string Problem;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "no state file from an earlier --update"},
      {"", "is corrupt (unexpected end of JSON input"},
      {"[1, 2]", "is corrupt (no version)"},
      {R"({"version": 2, "workspace": "/ws", "repositories": {}})", "has version 2, which this ze-local"},
      {R"({"version": 1, "workspace": "/other", "repositories": {}})", "written for another workspace (/other)"},
      {R"({"version": 1, "workspace": "/ws", "repositories": []})", "is corrupt (no repositories)"},
      {R"({"version": 1, "workspace": "/ws", "repositories": {"ze-a": {"port": 70000}}})",
       "is corrupt (unreadable entry \"ze-a\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Problem);
    ::unlink(path().c_str());
    if (c.Content) testing::writeFile(path(), *c.Content);
    LoadedState loaded = loadWorkspaceState(path(), "/ws");
    EXPECT_THAT(loaded.Problem, StartsWith("Building everything: "));
    EXPECT_THAT(loaded.Problem, HasSubstr(c.Problem));
    EXPECT_TRUE(loaded.State.empty());
  }
  testing::writeFile(path(), good);
  EXPECT_EQ(loadWorkspaceState(path(), "/ws").Problem, "");
}

TEST_F(WorkspaceStateTest, StampsChangeWithTheEntryAndIgnoreLinks) {
  std::string output = folder_ / "ze-auth";
  EXPECT_EQ(outputStamp(output), std::nullopt);
  testing::writeFile(output, "one");
  auto first = outputStamp(output);
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, StartsWith("file 3 "));
  // Replaced by another file of the same size: another inode, another stamp.
  testing::writeFile(folder_ / "other", "two");
  ASSERT_EQ(::rename((folder_ / "other").c_str(), output.c_str()), 0);
  EXPECT_NE(outputStamp(output), first);
  ASSERT_EQ(::symlink(output.c_str(), (folder_ / "link").c_str()), 0);
  EXPECT_EQ(outputStamp(folder_ / "link"), std::nullopt);
}

TEST(RunReport, MasksPasswordsAndTheTokenAndWritesNullForTheUnknown) {
  RunRecord run;
  run.Repositories.push_back({.Name = "ze-auth",
                              .CloneURL = "https://core:pa55@forge/ze-auth.git",
                              .Action = "failed",
                              .Error = "fetch failed: header tok-123 refused"});
  run.Services = {{"auth", 46000}};
  std::string text = reportDocument(run, std::chrono::milliseconds(1500), "tok-123");
  EXPECT_THAT(text, Not(HasSubstr("pa55")));
  EXPECT_THAT(text, Not(HasSubstr("tok-123")));
  auto document = json::parse(text);
  ASSERT_TRUE(document) << text;
  EXPECT_EQ(*document->find("duration_ms"), json::Value(1500));
  EXPECT_EQ(*document->find("error"), json::Value(nullptr));
  const json::Value& repo = document->find("repositories")->asArray().at(0);
  EXPECT_EQ(*repo.find("clone_url"), json::Value("https://***@forge/ze-auth.git"));
  EXPECT_EQ(*repo.find("error"), json::Value("fetch failed: header *** refused"));
  for (const char* key : {"reason", "commit", "port"}) EXPECT_TRUE(repo.find(key)->isNull()) << key;
  EXPECT_EQ(*repo.find("built"), json::Value(false));
  EXPECT_EQ(*document->find("services"), json::Value(json::Object{{"auth", 46000}}));
}

}  // namespace
}  // namespace ze::builder

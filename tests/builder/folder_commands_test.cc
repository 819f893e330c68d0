#include "builder/folder_commands.h"
#include "os/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/files.h"
#include "support/scoped_immutable.h"
#include "support/scoped_state.h"
#include "support/stream_capture.h"
#include "support/temp_folder.h"

namespace ze::builder {
namespace {

using ze::testing::entryExists;
using ze::testing::ScopedEnvVar;
using ze::testing::ScopedImmutable;
using ze::testing::ScopedWorkingDirectory;
using ze::testing::StreamCapture;
using ze::testing::TempFolder;
using ze::testing::workingDirectory;
using ze::testing::writeFile;

// A workspace as the tool's working directory, with the repository folder
// "repo" inside it and PATH limited to the system's folders. Standard output
// (ours and the children's) goes to a file outside the workspace.
class ProcessFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((root / "work").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "work/repo").c_str(), 0755), 0);
    ASSERT_EQ(::chdir((root / "work").c_str()), 0);
    start = workingDirectory();
  }

  // Runs processFolder with standard output captured.
  Status run(const std::string& folder, const CommandList& commands) {
    StreamCapture capture(STDOUT_FILENO);
    Status result = processFolder(folder, commands);
    output = capture.finish();
    return result;
  }

  TempFolder root;
  ScopedWorkingDirectory restore;
  ScopedEnvVar path{"PATH", "/usr/bin:/bin"};
  std::string start;
  std::string output;
};

TEST_F(ProcessFolder, AnnouncesEveryCommandAndReportsOnlyTheFailedOne) {
  auto result = run("repo", {
                                {"sh", "-c", "echo one; touch made-here"},
                                {"false"},
                                {"sh", "-c", "echo three"},
                            });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The announcement precedes the child's output, the failure line follows it.
  EXPECT_EQ(output,
            "Running command: sh [-c echo one; touch made-here] in folder repo\n"
            "one\n"
            "Running command: false [] in folder repo\n"
            "Command false failed with error: exit status 1\n"
            "Running command: sh [-c echo three] in folder repo\n"
            "three\n");
  EXPECT_TRUE(entryExists(root / "work/repo/made-here")) << "the commands run inside the folder";
  EXPECT_EQ(workingDirectory(), start);
}

TEST_F(ProcessFolder, SkipsEmptyVectors) {
  auto result = run("repo", {{}, {"sh", "-c", "echo only"}, {}});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(output, "Running command: sh [-c echo only] in folder repo\nonly\n");

  ASSERT_TRUE(run("repo", {{}}).has_value());
  EXPECT_EQ(output, "");
  EXPECT_EQ(workingDirectory(), start);
}

TEST_F(ProcessFolder, MissingFolderRunsNothing) {
  auto result = run("nope", {{"sh", "-c", "echo ran; touch ran"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "failed to change directory to nope: chdir nope: no such file or directory");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "chdir nope: no such file or directory");
  EXPECT_EQ(output, "");
  EXPECT_FALSE(entryExists(root / "work/ran"));
  EXPECT_EQ(workingDirectory(), start);
}

TEST_F(ProcessFolder, MovesTheWebBuildAsAnnounced) {
  ASSERT_EQ(::mkdir((root / "work/src").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "work/bin").c_str(), 0755), 0);
  ASSERT_EQ(::rename((root / "work/repo").c_str(), (root / "work/src/front").c_str()), 0);
  ASSERT_EQ(::mkdir((root / "work/src/front/build").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "work/src/front/build/web").c_str(), 0755), 0);
  writeFile(root / "work/src/front/build/web/index.html", "<html></html>");

  auto result = run("src/front", {{"mv", "build/web", "../../bin/"}});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(output, "Running command: mv [build/web ../../bin/] in folder src/front\n");
  EXPECT_TRUE(entryExists(root / "work/bin/web/index.html"));
}

TEST_F(ProcessFolder, ReportsProgramsThatCannotBeStarted) {
  // The same program in the folder itself and in an absolute folder.
  ASSERT_EQ(::mkdir((root / "tools").c_str(), 0755), 0);
  std::string tool = fmt::format("#!/bin/sh\necho ran >> {}\n", root / "ran.log");
  writeFile(root / "tools/ze-tool", tool, 0755);
  writeFile(root / "work/repo/ze-tool", tool, 0755);

  struct Case {
    std::string PathEnv;
    std::string Program;
    std::string Reason;
  };
  const Case cases[] = {
      {"/usr/bin:/bin", "ze-not-installed", "executable file not found in $PATH"},
      {".:" + (root / "tools"), "ze-tool", "cannot run executable found relative to current directory"},
      {":" + (root / "tools"), "ze-tool", "cannot run executable found relative to current directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.PathEnv);
    ScopedEnvVar path("PATH", c.PathEnv);
    auto result = run("repo", {{c.Program, "x"}});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(output, fmt::format("Running command: {0} [x] in folder repo\n"
                                  "Command {0} failed with error: exec: \"{0}\": {1}\n",
                                  c.Program, c.Reason));
  }
  EXPECT_FALSE(entryExists(root / "ran.log")) << "a refused program must not run";

  // The absolute folder alone is fine.
  ScopedEnvVar path("PATH", root / "tools");
  ASSERT_TRUE(run("repo", {{"ze-tool"}}).has_value());
  EXPECT_EQ(output, "Running command: ze-tool [] in folder repo\n");
  EXPECT_EQ(ze::testing::readFile(root / "ran.log"), "ran\n");
}

TEST_F(ProcessFolder, AbsoluteFolderIsAnnouncedAsPassed) {
  std::string folder = root / "work/repo";
  auto result = run(folder, {{"sh", "-c", "pwd"}});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(output, fmt::format("Running command: sh [-c pwd] in folder {0}\n{0}\n", folder));
  EXPECT_EQ(workingDirectory(), start);
}

TEST_F(ProcessFolder, CurrentDirectoryThatVanished) {
  ASSERT_EQ(::mkdir((root / "work/doomed").c_str(), 0755), 0);
  ASSERT_EQ(::chdir((root / "work/doomed").c_str()), 0);
  ASSERT_EQ(::rmdir((root / "work/doomed").c_str()), 0);
  auto result = run(root / "work/repo", {{"sh", "-c", "touch ran"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "failed to get current directory: getwd: no such file or directory");
  EXPECT_EQ(output, "");
  EXPECT_FALSE(entryExists(root / "work/repo/ran"));
}

TEST_F(ProcessFolder, StartingFolderRemovedByACommand) {
  // All commands run, then the way back is gone: the process stays in the folder.
  ASSERT_EQ(::mkdir((root / "start").c_str(), 0755), 0);
  ASSERT_EQ(::chdir((root / "start").c_str()), 0);
  std::string initial = workingDirectory();
  std::string folder = root / "work/repo";
  auto result = run(folder, {{"rmdir", initial}, {"sh", "-c", "echo after"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            fmt::format("failed to return to initial directory {0}: chdir {0}: no such file or directory", initial));
  EXPECT_EQ(
      output,
      fmt::format(
          "Running command: rmdir [{0}] in folder {1}\nRunning command: sh [-c echo after] in folder {1}\nafter\n",
          initial, folder));
  EXPECT_EQ(workingDirectory(), folder);
}

TEST(DeleteFolderIfExists, RemovesWhatIsThere) {
  TempFolder root;
  ASSERT_EQ(::mkdir((root / "outside").c_str(), 0755), 0);
  writeFile(root / "outside/keep", "kept");
  ASSERT_EQ(::mkdir((root / "repo").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "repo/.git").c_str(), 0755), 0);
  writeFile(root / "repo/.git/HEAD", "ref");
  writeFile(root / "repo/go.mod", "module x");
  ASSERT_EQ(::symlink((root / "outside").c_str(), (root / "repo/link").c_str()), 0);
  ASSERT_EQ(::symlink((root / "outside").c_str(), (root / "folder-link").c_str()), 0);
  writeFile(root / "file", "x");
  // A link to itself cannot be followed: its status is unreadable, not absent.
  ASSERT_EQ(::symlink("loop", (root / "loop").c_str()), 0);

  for (const char* name : {"repo", "folder-link", "file", "loop"}) {
    SCOPED_TRACE(name);
    auto deleted = deleteFolderIfExists(root / name);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    EXPECT_FALSE(entryExists(root / name));
  }
  EXPECT_EQ(ze::testing::readFile(root / "outside/keep"), "kept");
}

TEST(DeleteFolderIfExists, AbsentPathsAreLeftAlone) {
  TempFolder root;
  ASSERT_EQ(::symlink((root / "nowhere").c_str(), (root / "broken").c_str()), 0);
  for (const char* name : {"missing", "missing/deeper", "broken"}) {
    SCOPED_TRACE(name);
    auto deleted = deleteFolderIfExists(root / name);
    EXPECT_TRUE(deleted.has_value()) << deleted.error().message();
  }
  EXPECT_TRUE(entryExists(root / "broken")) << "a broken link counts as absent and stays";
}

TEST(DeleteFolderIfExists, ReportsTheFirstEntryItCouldNotRemove) {
  TempFolder root;
  ASSERT_EQ(::mkdir((root / "bin").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "bin/web").c_str(), 0755), 0);
  writeFile(root / "bin/ze-auth", "x", 0755);
  writeFile(root / "bin/web/index.html", "x");
  writeFile(root / "bin/Caddyfile", "x");
  ScopedImmutable frozen(root / "bin/Caddyfile");
  if (!frozen.ok()) GTEST_SKIP() << "cannot mark a file immutable here (needs CAP_LINUX_IMMUTABLE and ext4-like fs)";

  auto deleted = deleteFolderIfExists(root / "bin");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(),
            fmt::format("failed to delete repository: unlinkat {}: operation not permitted", root / "bin/Caddyfile"));
  EXPECT_TRUE(entryExists(root / "bin/Caddyfile"));
  EXPECT_FALSE(entryExists(root / "bin/web"));
  EXPECT_FALSE(entryExists(root / "bin/ze-auth"));
}

TEST(FileExists, FollowsLinksAndRejectsFolders) {
  TempFolder root;
  writeFile(root / "go.mod", "module x");
  ASSERT_EQ(::mkdir((root / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root / "go.mod").c_str(), (root / "link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink((root / "folder").c_str(), (root / "link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink((root / "nowhere").c_str(), (root / "broken").c_str()), 0);
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);

  struct Case {
    std::string Path;
    bool Exists;
  };
  const Case cases[] = {
      {root / "go.mod", true},         {root / "folder", false},
      {root / "link-to-file", true},   {root / "link-to-folder", false},
      {root / "broken", false},        {root / "missing", false},
      {root / "fifo", true},           {"/dev/null", true},
      {root / "go.mod/inside", false},
  };
  for (const auto& c : cases) EXPECT_EQ(os::fileExists(c.Path), c.Exists) << c.Path;
}

// Writing to a block (other jobs beside it), the same commands print the
// same text once the block is printed, each child starts in the folder, and
// our working directory never moves, not even while a child runs.
TEST_F(ProcessFolder, BlockModeKeepsTheWorkingDirectoryAndPrintsTheSameText) {
  const CommandList commands = {{"sh", "-c", "pwd -P; echo to-err >&2"}, {"false"}, {"sh", "-c", "echo three"}};
  ASSERT_TRUE(run("repo", commands).has_value());
  std::string console = output;

  CollectedOutput block;
  std::vector<std::string> outcomes;
  FolderRun folderRun{.Output = &block,
                      .OnCommandEnd = [&](const std::vector<std::string>& command, const Status& ran) {
                        outcomes.push_back(command.front() + (ran ? " ok" : " failed"));
                      }};
  Status result = processFolder("repo", commands, folderRun);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(workingDirectory(), start);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"sh ok", "false failed", "sh ok"}));

  // While the child runs, our own directory (its parent's) is still the start.
  CollectedOutput probe;
  ASSERT_TRUE(processFolder("repo", {{"sh", "-c", "readlink /proc/$PPID/cwd"}}, {.Output = &probe}).has_value());
  {
    StreamCapture probeCapture(STDOUT_FILENO);
    probe.print();
    EXPECT_EQ(probeCapture.finish(),
              fmt::format("Running command: sh [-c readlink /proc/$PPID/cwd] in folder repo\n{}\n", start));
  }
  StreamCapture errCapture(STDERR_FILENO);
  StreamCapture outCapture(STDOUT_FILENO);
  block.print();
  std::string printed = outCapture.finish();
  EXPECT_EQ(errCapture.finish(), "to-err\n");
  EXPECT_EQ(printed, console);
  EXPECT_NE(printed.find(fmt::format("{}/repo\n", start)), std::string::npos) << printed;
}

// In block mode a folder that cannot be entered gives the same error as the
// chdir would, and runs nothing.
TEST_F(ProcessFolder, BlockModeMissingFolderRunsNothing) {
  CollectedOutput block;
  Status result = processFolder("absent", {{"sh", "-c", "touch ran"}}, {.Output = &block});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "failed to change directory to absent: chdir absent: no such file or directory");
  EXPECT_FALSE(entryExists("ran"));
}

// Extra environment entries reach the child and replace ours of the same
// name; a bare name keeps ours from the child. Ours stays as it was.
TEST_F(ProcessFolder, EnvironmentEntriesReachTheChild) {
  ScopedEnvVar shared{"ZE_TEST_SHARED", "ours"};
  ScopedEnvVar secret{"ZE_TEST_SECRET", "hidden"};
  const std::string script = "echo \"$ZE_TEST_SHARED $ZE_TEST_ADDED ${ZE_TEST_SECRET-unset}\"";
  for (bool inBlock : {false, true}) {
    SCOPED_TRACE(inBlock ? "block" : "console");
    CollectedOutput block;
    StreamCapture outCapture(STDOUT_FILENO);
    Status result = processFolder("repo", {{"sh", "-c", script}},
                                  {.Output = inBlock ? &block : nullptr,
                                   .Environment = {"ZE_TEST_SHARED=theirs", "ZE_TEST_ADDED=new", "ZE_TEST_SECRET"}});
    ASSERT_TRUE(result.has_value());
    block.print();
    EXPECT_EQ(outCapture.finish(),
              fmt::format("Running command: sh [-c {}] in folder repo\ntheirs new unset\n", script));
  }
  EXPECT_STREQ(std::getenv("ZE_TEST_SHARED"), "ours");
  EXPECT_STREQ(std::getenv("ZE_TEST_SECRET"), "hidden");
}

}  // namespace
}  // namespace ze::builder

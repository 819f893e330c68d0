// ze-local export on the built binary: the files of each target for a
// sample bin/, checked by the engines' own tools (systemd-analyze verify,
// docker-compose config, the Kubernetes schemas and kubectl kustomize), the
// same bytes on every run, the errors, the peer warnings, and no write
// outside the output folder.
#include "e2e/tool_runner.h"
#include "support/sample_bin.h"
#include "support/shell_command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

namespace ze::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ze::testing::haveProgram;
using ze::testing::runShell;
using ze::testing::shellQuote;
using Args = std::vector<std::string>;

// Has to hold after a change of folder: one command below runs cd into the export folder before it
// calls validate.mjs by this path.
const std::string schemaValidator = std::string(ZE_TEST_SOURCE_DIR) + "/support/kubernetes_schema";

// Sets nothing but the arguments and leaves the other options at their defaults. Tests that give
// no --out find the result under export/ in the workspace.
ToolResult run(const TempFolder& ws, const Args& args) {
  ToolOptions options;
  options.Args = args;
  return runTool(ws, options);
}

// Each call builds a new bin/, so a test may delete or overwrite files in it without touching
// another test.
TempFolder sampleWorkspace() {
  TempFolder ws = makeWorkspace();
  ze::testing::writeSampleBin(ws / "bin");
  return ws;
}

// Every file below `folder`, by relative path, with its content.
std::map<std::string, std::string> treeOf(const std::string& folder) {
  // The map sorts by path, so two trees compare equal whatever order the file system lists them
  // in. Empty folders leave no entry, and a folder that does not exist makes the iterator throw.
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      tree[std::filesystem::relative(entry.path(), folder).string()] = *readFile(entry.path().string());
  return tree;
}

// Takes only files directly in the folder: a name with a slash lies in a subfolder and is passed
// over. Each path is quoted here, so callers put the result into a shell command as it is. No
// match gives an empty string.
std::string filesIn(const std::string& folder, std::string_view suffix) {
  std::vector<std::string> files;
  for (const auto& [name, text] : treeOf(folder))
    if (name.ends_with(suffix) && name.find('/') == std::string::npos) files.push_back(shellQuote(folder + "/" + name));
  return fmt::format("{}", fmt::join(files, " "));
}

TEST(ExportCommand, WritesEachTargetToExportTargetTheSameOnEveryRun) {
  TempFolder ws = sampleWorkspace();
  for (std::string target : {"systemd", "compose", "kubernetes"}) {
    // The first run leaves out --out and so tests the default folder export/TARGET; the second
    // writes elsewhere, so that both trees exist for the comparison.
    ToolResult first = run(ws, {"export", target});
    ASSERT_TRUE(first.Exit.exitedWith(0)) << target << ": " << first.Err;
    ToolResult second = run(ws, {"export", target, "--out", ws / ("again-" + target)});
    ASSERT_TRUE(second.Exit.exitedWith(0)) << target << ": " << second.Err;
    auto tree = treeOf(ws / ("export/" + target));
    EXPECT_EQ(tree, treeOf(ws / ("again-" + target))) << target;
    EXPECT_THAT(first.Out, HasSubstr(fmt::format("wrote export/{}/", target)));
    // The lines name every file, in the order written, which does not change.
    std::string expected = first.Out;
    // Turns the first run's lines into those expected of the second. "wrote export/" has 13
    // characters, so for systemd 20 are replaced. The new text does not contain the pattern
    // searched for, which is why the loop ends.
    for (std::size_t at; (at = expected.find("wrote export/" + target)) != std::string::npos;)
      expected.replace(at, 13 + target.size(), "wrote " + ws / ("again-" + target));
    EXPECT_EQ(second.Out, expected);
    // One line for each file: with the comparison above, this catches a file that both runs wrote
    // but did not name.
    EXPECT_EQ(std::count(first.Out.begin(), first.Out.end(), '\n'), static_cast<long>(tree.size())) << first.Out;
  }
}

TEST(ExportCommand, SystemdUnitsPassSystemdAnalyzeVerifyWithoutWarnings) {
  if (!haveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  if (!haveProgram("caddy")) GTEST_SKIP() << "caddy is not installed: verify checks ze-caddy.service's ExecStart";
  TempFolder ws = sampleWorkspace();
  // 1500ms is not a whole number of seconds, so the check of ze-peer.service below would notice a
  // grace period that was rounded on its way into the unit.
  ToolResult result = run(ws, {"export", "systemd", "--grace", "1500ms"});
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Err;
  EXPECT_EQ(result.Err, "");  // no peer warnings: localhost carries over
  const std::string folder = ws / "export/systemd";
  // The cd lets ze-local.target be named without a path. It is added by hand because filesIn picks
  // out only the .service files, whose paths must still resolve after the cd.
  auto verify = runShell(fmt::format("cd {} && systemd-analyze verify {} ze-local.target", shellQuote(folder),
                                     filesIn(folder, ".service")));
  EXPECT_EQ(verify.Status, 0) << verify.Output;
  // Status 0 is not enough: a message printed by a run that succeeds fails the test too.
  EXPECT_EQ(verify.Output, "");
  EXPECT_THAT(*readFile(folder + "/ze-peer.service"), HasSubstr("\nTimeoutStopSec=1500ms\n"));
}

TEST(ExportCommand, ComposeFilesPassDockerComposeConfig) {
  if (!haveProgram("docker-compose")) GTEST_SKIP() << "docker-compose is not installed (Debian package docker-compose)";
  TempFolder ws = sampleWorkspace();
  // The empty Args stands for the default network. Both rounds write to the same folder, so the
  // second also shows that an export over an earlier one works.
  for (Args network : {Args{}, Args{"--network", "host"}}) {
    Args args = {"export", "compose", "--out", ws / "compose"};
    args.insert(args.end(), network.begin(), network.end());
    ToolResult result = run(ws, args);
    ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Err;
    auto config =
        runShell(fmt::format("cd {} && docker-compose -f compose.yaml config -q", shellQuote(ws / "compose")));
    EXPECT_EQ(config.Status, 0) << fmt::format("{}", fmt::join(network, " ")) << ": " << config.Output;
    EXPECT_EQ(config.Output, "");
    // What docker-compose reads: the services by name and Caddy's port.
    auto services =
        runShell(fmt::format("cd {} && docker-compose -f compose.yaml config --services", shellQuote(ws / "compose")));
    // Compared as a whole, so a missing, additional or reordered service fails, and both network
    // modes must give the same four.
    EXPECT_EQ(services.Output, "ze-auth\nze-peer\nze-worker\nze-caddy\n");
  }
}

TEST(ExportCommand, KubernetesManifestsMatchTheSchemasAndKustomize) {
  TempFolder ws = sampleWorkspace();
  // The prefix brings its own final slash: with service ze-auth and tag 1.2 the image becomes
  // registry.example.com/team/ze-auth:1.2, which is looked for at the end.
  ToolResult result = run(ws, {"export", "kubernetes", "--image-prefix", "registry.example.com/team/", "--tag", "1.2"});
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Err;
  const std::string folder = ws / "export/kubernetes";
  // Comes after the export has been checked, so a machine without node still tests that the
  // command succeeds.
  if (!haveProgram("node") || !std::filesystem::exists(schemaValidator + "/node_modules/kubernetes-models"))
    GTEST_SKIP() << "node or npm's kubernetes-models is missing (scripts/install-deps.sh installs them)";
  // The suffix takes in kustomization.yaml, which has no schema, so only the message about it is
  // checked here and not the status.
  auto valid =
      runShell(fmt::format("node {} {}", shellQuote(schemaValidator + "/validate.mjs"), filesIn(folder, "yaml")));
  // kustomization.yaml is no API object: the validator names it, kubectl reads it.
  auto objects = runShell(fmt::format("cd {} && node {} $(ls ze-*.yaml)", shellQuote(folder),
                                      shellQuote(schemaValidator + "/validate.mjs")));
  EXPECT_EQ(objects.Status, 0) << objects.Output;
  // Status 0 alone does not tell how much was validated, so the number of lines is fixed as well.
  // A change to the sample services or their manifests may need a new number.
  EXPECT_EQ(std::count(objects.Output.begin(), objects.Output.end(), '\n'), 10) << objects.Output;
  EXPECT_THAT(valid.Output,
              HasSubstr("kustomization.yaml: no schema for kustomize.config.k8s.io/v1beta1 Kustomization"));
  if (!haveProgram("kubectl")) GTEST_SKIP() << "kubectl is not installed (Debian package kubernetes-client)";
  // kubectl gets the folder, not the files, and so reads them by way of kustomization.yaml. The
  // strings below are each looked for anywhere in the result, not within one object.
  auto built = runShell(fmt::format("kubectl kustomize {}", shellQuote(folder)));
  ASSERT_EQ(built.Status, 0) << built.Output;
  for (const char* object : {"kind: Deployment", "name: ze-worker", "image: registry.example.com/team/ze-auth:1.2",
                             "name: ze-caddy-config", "port: 8080"})
    EXPECT_THAT(built.Output, HasSubstr(object));
}

TEST(ExportCommand, WarnsOfPeerAddressesWhereLocalhostDoesNotCarryOver) {
  // The advice changes the host and keeps port and path: localhost:46001/v1 becomes
  // ze-peer:46001/v1.
  const std::string warning =
      "warning: auth.json: \"http://localhost:46001/v1\" is service peer; on compose and kubernetes use "
      "http://ze-peer:46001/v1\n";
  struct Case {
    Args Command;
    std::string Err;
  };
  // The warning belongs to the targets where each service has its own localhost. With the host
  // network or systemd the services share one, so standard error must stay empty.
  const Case cases[] = {
      {{"export", "compose"}, warning},
      {{"export", "kubernetes"}, warning},
      {{"export", "compose", "--network", "host"}, ""},
      {{"export", "systemd"}, ""},
  };
  TempFolder ws = sampleWorkspace();
  for (const Case& c : cases) {
    ToolResult result = run(ws, c.Command);
    // A warning is no failure: the status is 0 in all four cases.
    EXPECT_TRUE(result.Exit.exitedWith(0)) << result.Err;
    EXPECT_EQ(result.Err, c.Err) << fmt::format("{}", fmt::join(c.Command, " "));
  }
}

TEST(ExportCommand, ErrorsAreToldAndNothingIsWritten) {
  struct Case {
    const char* What;
    // Runs on a complete sample workspace just before the command and breaks one thing in it, so
    // the error can have no other cause.
    std::function<void(const TempFolder&)> Spoil;
    Args Command;
    std::string Err;
  };
  const Case cases[] = {
      {"no bin/",
       [](const TempFolder& ws) { std::filesystem::remove_all(ws / "bin"); },
       {"export", "systemd"},
       "Error: no bin/ folder in WS: run ze-local localbuild first\n"},
      {"no Caddyfile",
       [](const TempFolder& ws) { std::filesystem::remove(ws / "bin/Caddyfile"); },
       {"export", "compose"},
       "Error: no bin/Caddyfile: run ze-local localbuild first\n"},
      {"a config without a port",
       [](const TempFolder& ws) { writeFile(ws / "bin/peer.json", "{}"); },
       {"export", "kubernetes"},
       "Error: bin/peer.json has no \"port\": bin/ holds only the configs of services, which have one\n"},
      {"a route to no service",
       [](const TempFolder& ws) {
         // Replaces the sample's routes with a single one to port 47000, which no config in bin/
         // has.
         writeFile(ws / "bin/Caddyfile", ze::testing::caddyfileFor({{"gone", 47000}}));
       },
       {"export", "kubernetes"},
       "Error: bin/Caddyfile: reverse_proxy to localhost:47000 matches no service's port\n"},
  };
  // A new workspace for each case, since Spoil leaves its bin/ damaged.
  for (const Case& c : cases) {
    TempFolder ws = sampleWorkspace();
    c.Spoil(ws);
    ToolResult result = run(ws, c.Command);
    EXPECT_TRUE(result.Exit.exitedWith(1)) << c.What << ": " << result.Exit.describe();
    std::string expected = c.Err;
    // WS stands for the workspace's path, which is known only once the case runs. Only the first
    // WS is replaced; no message has more than one.
    if (auto at = expected.find("WS"); at != std::string::npos) expected.replace(at, 2, ws.path());
    EXPECT_EQ(result.Err, expected) << c.What;
    EXPECT_EQ(result.Out, "") << c.What;
    // Not even an empty export/ may be left, so the tool has to find these errors before it
    // creates the folder.
    EXPECT_FALSE(entryExists(ws / "export")) << c.What;
  }
  // Values refused on the command line, with bin/ in good order. Only the start of each message is
  // compared, so text may follow it.
  const std::pair<Args, std::string> refused[] = {
      {{"export", "systemd", "--grace", "0"}, "--grace: must be more than 0: TimeoutStopSec=0 would wait for ever\n"},
      {{"export", "systemd", "--prefix", "rel"}, "--prefix: must be an absolute path\n"},
      {{"export", "compose", "--network", "bridge"}, "--network: bridge not in {host,services}\n"},
      {{"export", "compose", "--base", "debian\nRUN evil"},
       "--base: must be one word, without blanks or control characters\n"},
      {{"export", "helm"}, "The following argument was not expected: helm\n"},
  };
  // One workspace is enough, as a refused command writes nothing. If one did create export/, the
  // later rounds would fail too.
  TempFolder ws = sampleWorkspace();
  for (const auto& [args, message] : refused) {
    ToolResult result = run(ws, args);
    EXPECT_TRUE(result.Exit.exitedWith(1)) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_THAT(result.Err, ::testing::StartsWith(message));
    EXPECT_FALSE(entryExists(ws / "export"));
  }
}

// A link at the output folder, at export/ or inside the folder leads out of
// it: the folder is refused, or the link replaced, and the outside file
// keeps its content.
TEST(ExportCommand, FollowsNoLinkAtOrInsideTheOutputFolder) {
  TempFolder ws = sampleWorkspace();
  makeFolder(ws / "outside");
  // Has the name of a file that the export writes, so writing through a link would replace
  // "precious".
  writeFile(ws / "outside/compose.yaml", "precious");
  ASSERT_EQ(::symlink((ws / "outside").c_str(), (ws / "out").c_str()), 0);
  ToolResult atOut = run(ws, {"export", "compose", "--out", ws / "out"});
  EXPECT_TRUE(atOut.Exit.exitedWith(1));
  EXPECT_EQ(atOut.Err, fmt::format("Error: open {}: is a symbolic link\n", ws / "out"));

  // symlink fails if the name is taken, so this also needs the run before to have created no
  // export/.
  ASSERT_EQ(::symlink((ws / "outside").c_str(), (ws / "export").c_str()), 0);
  ToolResult atExport = run(ws, {"export", "compose"});
  EXPECT_TRUE(atExport.Exit.exitedWith(1));
  EXPECT_EQ(atExport.Err, "Error: open export: is a symbolic link\n");

  makeFolder(ws / "real");
  ASSERT_EQ(::symlink((ws / "outside/compose.yaml").c_str(), (ws / "real/compose.yaml").c_str()), 0);
  // The two links are treated differently: the one in place of a file causes no error, while the
  // one in place of a folder ends the run, and the message expected below names only ze-worker.
  ASSERT_EQ(::symlink((ws / "outside").c_str(), (ws / "real/ze-worker").c_str()), 0);
  ToolResult inside = run(ws, {"export", "compose", "--out", ws / "real"});
  EXPECT_TRUE(inside.Exit.exitedWith(1));
  EXPECT_EQ(inside.Err, fmt::format("Error: open {}: is a symbolic link\n", ws / "real/ze-worker"));
  EXPECT_EQ(*readFile(ws / "outside/compose.yaml"), "precious");
  // The content check would miss new files: one written through the ze-worker link would make this
  // count 2.
  EXPECT_EQ(treeOf(ws / "outside").size(), 1u);
}

TEST(ExportCommand, HelpExplainsEveryFlagAndCompletionOffersTheTargets) {
  TempFolder ws = makeWorkspace();
  for (std::string target : {"systemd", "compose", "kubernetes"}) {
    ToolResult help = run(ws, {"export", target, "--help"});
    ASSERT_TRUE(help.Exit.exitedWith(0));
    // Splits the help where its description begins, at "export TARGET writes". If that phrase is
    // missing, flagsPart is the whole text and the description is empty, so the first flag found
    // fails the test.
    const std::string flagsPart = help.Out.substr(0, help.Out.find(fmt::format("export {} writes", target)));
    const std::string description = help.Out.substr(flagsPart.size());
    // Two blanks before the dashes mark a flag in the list; adding 4 moves past the match, so that
    // the search goes on.
    for (std::size_t at = 0; (at = flagsPart.find("  --", at)) != std::string::npos; at += 4) {
      // Cuts the flag off before a blank, comma, equals sign or line end. With a match at 10,
      // "--out" starts at 12 and the blank after it is at 17, which gives a length of 17 - 10 - 2
      // = 5.
      std::string flag = flagsPart.substr(at + 2, flagsPart.find_first_of(" ,=\n", at + 2) - at - 2);
      EXPECT_THAT(description, HasSubstr(flag)) << "export " << target << " --help lists " << flag;
    }
  }
  // Without a target the command prints help on standard output and ends with 0, unlike an unknown
  // target such as helm, which ends with 1.
  ToolResult exportHelp = run(ws, {"export"});
  EXPECT_TRUE(exportHelp.Exit.exitedWith(0));
  EXPECT_THAT(exportHelp.Out, HasSubstr("systemd"));
  // The empty last argument is the word still to be completed, so every target is offered, in
  // alphabetical order.
  ToolResult completion = run(ws, {"__complete", "--", "export", ""});
  EXPECT_EQ(completion.Out, "compose\nkubernetes\nsystemd\n:nofile\n");
}

}  // namespace
}  // namespace ze::e2e

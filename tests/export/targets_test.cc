// What each target makes of one bin/: the units' settings, the Compose
// variants, the Kubernetes objects per program, and the same bytes on every
// run.
#include "export/compose_files.h"
#include "export/kubernetes_manifests.h"
#include "export/systemd_units.h"

#include "support/sample_bin.h"
#include "support/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ze::exporter {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ze::testing::TempFolder;

// The workspace refers to files below temp, such as the programs that Compose copies, so temp has
// to outlive its use. The check is an EXPECT because ASSERT returns without a value, which a
// function with a result can't do.
Workspace sampleWorkspace(const TempFolder& temp) {
  ze::testing::writeSampleBin(temp / "bin");
  auto workspace = readWorkspace(temp / "bin");
  EXPECT_TRUE(workspace) << workspace.error().message();
  return *workspace;
}

// An empty folder stands for the top level of the output. The result refers into files, so callers
// keep that vector alive for as long as they use the text.
const OutputFile& fileNamed(const std::vector<OutputFile>& files, const std::string& folder, const std::string& name) {
  for (const OutputFile& file : files)
    if (file.Folder == folder && file.Name == name) return file;
  // This marks the test as failed but doesn't stop it. The static empty file gives the caller a
  // reference that stays valid after the return, and the checks that follow then fail on its empty
  // text.
  ADD_FAILURE() << "no " << folder << "/" << name;
  static const OutputFile none;
  return none;
}

// The order of the files is kept, so an ElementsAre on the result pins the order of the output as
// well as its content.
std::vector<std::string> names(const std::vector<OutputFile>& files) {
  std::vector<std::string> all;
  for (const OutputFile& file : files) all.push_back(file.Folder.empty() ? file.Name : file.Folder + "/" + file.Name);
  return all;
}

TEST(ExportSystemd, AUnitPerProgramRunsItInBinAndStopsItsGroup) {
  TempFolder temp;
  // With default options the units run from bin/ itself and get five seconds to stop, as the full
  // text below shows.
  auto units = systemdUnits(sampleWorkspace(temp), {});
  ASSERT_TRUE(units) << units.error().message();
  const std::vector<OutputFile>& files = *units;
  // The programs come in the workspace's order, followed by the proxy, the target that groups them
  // and the instructions.
  EXPECT_THAT(names(files), ElementsAre("ze-auth.service", "ze-peer.service", "ze-worker.service", "ze-caddy.service",
                                        "ze-local.target", "INSTALL"));
  // The temporary folder is filled in twice, as working directory and in front of the program,
  // because systemd needs an absolute WorkingDirectory.
  EXPECT_EQ(fileNamed(files, "", "ze-auth.service").Text,
            fmt::format("# Written by ze-local export systemd.\n"
                        "# Ready when port 46000 takes connections; systemd is not told, so units that\n"
                        "# need it wait for the port themselves.\n"
                        "[Unit]\nDescription=ze-auth (port 46000)\nPartOf=ze-local.target\nAfter=network.target\n\n"
                        "[Service]\nType=simple\nWorkingDirectory={0}\nExecStart={0}/ze-auth\nRestart=on-failure\n"
                        "KillMode=control-group\nTimeoutStopSec=5s\n\n[Install]\nWantedBy=ze-local.target\n",
                        temp / "bin"));
  EXPECT_THAT(fileNamed(files, "", "ze-caddy.service").Text,
              HasSubstr("ExecStart=caddy run --config Caddyfile --adapter caddyfile\n"));
  EXPECT_THAT(fileNamed(files, "", "ze-local.target").Text,
              HasSubstr("Wants=ze-auth.service ze-peer.service ze-worker.service ze-caddy.service\n"));
  EXPECT_THAT(fileNamed(files, "", "INSTALL").Text, HasSubstr("systemctl enable --now ze-local.target"));
}

TEST(ExportSystemd, PrefixAndGraceAreWrittenInSystemdsSyntax) {
  struct Case {
    std::string Prefix;
    std::chrono::milliseconds Grace;
    std::string WorkingDirectory, ExecStart, Timeout;
  };
  // A percent sign starts a specifier in both settings, so /srv/100% is written /srv/100%% in
  // each. Dollar signs and spaces matter only in ExecStart, where systemd expands variables and
  // splits words: there $HOME becomes $$HOME and a path with a space is quoted, while
  // WorkingDirectory keeps both plain. A grace of 1500ms isn't a whole number of seconds, so it
  // stays in milliseconds.
  const Case cases[] = {
      {"/opt/ze", 90s, "/opt/ze", "/opt/ze/ze-auth", "90s"},
      {"/opt/ze", 1500ms, "/opt/ze", "/opt/ze/ze-auth", "1500ms"},
      {"/srv/100%", 5s, "/srv/100%%", "/srv/100%%/ze-auth", "5s"},
      {"/srv/my ze", 5s, "/srv/my ze", "\"/srv/my ze/ze-auth\"", "5s"},
      {"/srv/$HOME", 5s, "/srv/$HOME", "/srv/$$HOME/ze-auth", "5s"},
  };
  TempFolder temp;
  Workspace workspace = sampleWorkspace(temp);
  for (const Case& c : cases) {
    SystemdOptions options;
    options.Prefix = c.Prefix;
    options.Grace = c.Grace;
    auto units = systemdUnits(workspace, options);
    ASSERT_TRUE(units) << c.Prefix;
    const std::string unit = fileNamed(*units, "", "ze-auth.service").Text;
    // The newlines at both ends make each match a whole line, so leftover text after the value or
    // a longer setting name would fail.
    EXPECT_THAT(unit, HasSubstr("\nWorkingDirectory=" + c.WorkingDirectory + "\n")) << c.Prefix;
    EXPECT_THAT(unit, HasSubstr("\nExecStart=" + c.ExecStart + "\n")) << c.Prefix;
    EXPECT_THAT(unit, HasSubstr("\nTimeoutStopSec=" + c.Timeout + "\n")) << c.Prefix;
  }
}

TEST(ExportCompose, ServicesAreNamedOnTheirNetworkAndKeepLocalhostOnTheHosts) {
  TempFolder temp;
  Workspace workspace = sampleWorkspace(temp);
  // Default options put the services on a network of their own, where they reach each other by
  // name.
  auto named = composeFiles(workspace, {});
  ASSERT_TRUE(named) << named.error().message();
  // The worker has no config, so its folder holds just the Dockerfile and the program.
  EXPECT_THAT(names(*named), ElementsAre("compose.yaml", "Caddyfile", "ze-auth/Dockerfile", "ze-auth/ze-auth",
                                         "ze-auth/auth.json", "ze-peer/Dockerfile", "ze-peer/ze-peer",
                                         "ze-peer/peer.json", "ze-worker/Dockerfile", "ze-worker/ze-worker"));
  EXPECT_EQ(fileNamed(*named, "ze-auth", "Dockerfile").Text,
            "# Written by ze-local export compose: ze-auth with bin/ as its working directory.\n"
            "FROM debian:bookworm-slim\nWORKDIR /srv\nCOPY ze-auth /usr/local/bin/ze-auth\n"
            "COPY auth.json /srv/auth.json\nEXPOSE 46000\nCMD [\"/usr/local/bin/ze-auth\"]\n");
  EXPECT_THAT(fileNamed(*named, "ze-worker", "Dockerfile").Text, Not(HasSubstr("EXPOSE")));
  // A program is handed over as a path to copy from, while its config travels as text in the
  // output file.
  EXPECT_EQ(fileNamed(*named, "ze-auth", "ze-auth").CopyFrom, temp / "bin/ze-auth");
  EXPECT_EQ(fileNamed(*named, "ze-auth", "auth.json").Text, *ze::testing::readFile(temp / "bin/auth.json"));
  const std::string& compose = fileNamed(*named, "", "compose.yaml").Text;
  // A service's port is open to the other containers only; the proxy's 8080 is the one published
  // on the host.
  EXPECT_THAT(compose, HasSubstr("    expose:\n      - \"46000\"\n"));
  EXPECT_THAT(compose, HasSubstr("    ports:\n      - \"8080:8080\"\n"));
  EXPECT_THAT(compose, HasSubstr(fmt::format("      - \"{}:/srv/web:ro\"\n", temp / "bin/web")));
  EXPECT_THAT(compose, Not(HasSubstr("network_mode")));
  EXPECT_THAT(fileNamed(*named, "", "Caddyfile").Text, HasSubstr("reverse_proxy @peer ze-peer:46001\n"));

  ComposeOptions hostOptions;
  // On the host's network localhost still reaches the other services, so the Caddyfile must stay
  // exactly as it was read. There is no port mapping in this mode either, hence no ports or
  // expose.
  hostOptions.Network = ComposeNetwork::host;
  hostOptions.BaseImage = "base:1";
  auto host = composeFiles(workspace, hostOptions);
  ASSERT_TRUE(host);
  const std::string& hostCompose = fileNamed(*host, "", "compose.yaml").Text;
  EXPECT_THAT(hostCompose, HasSubstr("    network_mode: \"host\"\n"));
  EXPECT_THAT(hostCompose, Not(HasSubstr("ports:")));
  EXPECT_THAT(hostCompose, Not(HasSubstr("expose:")));
  EXPECT_EQ(fileNamed(*host, "", "Caddyfile").Text, workspace.Caddyfile);
  EXPECT_THAT(fileNamed(*host, "ze-peer", "Dockerfile").Text, HasSubstr("\nFROM base:1\n"));
}

TEST(ExportKubernetes, ServicesGetAConfigMapADeploymentAndAServiceOthersADeployment) {
  TempFolder temp;
  KubernetesOptions options;
  // The prefix is put straight in front of the name, so it brings its own final slash: with tag
  // 1.2 the image is registry.example.com/team/ze-auth:1.2.
  options.ImagePrefix = "registry.example.com/team/";
  options.Tag = "1.2";
  auto files = kubernetesManifests(sampleWorkspace(temp), options);
  ASSERT_TRUE(files) << files.error().message();
  // The worker has neither config nor port, so it gets a deployment alone. The proxy gets all
  // three objects, its config map holding the Caddyfile.
  EXPECT_THAT(names(*files), ElementsAre("ze-auth-configmap.yaml", "ze-auth-deployment.yaml", "ze-auth-service.yaml",
                                         "ze-peer-configmap.yaml", "ze-peer-deployment.yaml", "ze-peer-service.yaml",
                                         "ze-worker-deployment.yaml", "ze-caddy-configmap.yaml",
                                         "ze-caddy-deployment.yaml", "ze-caddy-service.yaml", "kustomization.yaml"));
  const std::string& deployment = fileNamed(*files, "", "ze-auth-deployment.yaml").Text;
  EXPECT_THAT(deployment, HasSubstr("image: \"registry.example.com/team/ze-auth:1.2\"\n"));
  EXPECT_THAT(deployment, HasSubstr("- containerPort: 46000\n"));
  EXPECT_THAT(deployment, HasSubstr("tcpSocket:\n              port: 46000\n"));
  // With subPath just this one file is mounted. A volume mounted on /srv itself would hide
  // whatever the image has there.
  EXPECT_THAT(deployment, HasSubstr("mountPath: \"/srv/auth.json\"\n              subPath: \"auth.json\"\n"));
  EXPECT_THAT(fileNamed(*files, "", "ze-worker-deployment.yaml").Text, Not(HasSubstr("containerPort")));
  EXPECT_THAT(fileNamed(*files, "", "ze-caddy-configmap.yaml").Text, HasSubstr("reverse_proxy @auth ze-auth:46000"));
  EXPECT_THAT(fileNamed(*files, "", "ze-caddy-service.yaml").Text, HasSubstr("port: 8080\n"));
  EXPECT_THAT(fileNamed(*files, "", "kustomization.yaml").Text, HasSubstr("  - \"ze-worker-deployment.yaml\"\n"));
}

// Texts past ASCII and control characters in a config reach the ConfigMap
// escaped, so the manifest stays valid YAML whatever the config holds.
TEST(ExportKubernetes, AConfigsTextIsEscapedInItsConfigMap) {
  TempFolder temp;
  Workspace workspace = sampleWorkspace(temp);
  // Programs are in name order, so index 1 is ze-peer. The config is changed in memory, after the
  // reading, and holds a two-byte UTF-8 letter, a raw tab and a quote escaped by a backslash.
  workspace.Programs[1].Config = "{\"port\": 46001, \"x\": \"\xc3\xa9\t\\\"\"}";
  auto files = kubernetesManifests(workspace, {});
  ASSERT_TRUE(files);
  // The letter's bytes c3 a9 become the single escape \xe9, since YAML's \x names a code point and
  // not a byte. The tab becomes \t, and the backslash and quote are each escaped, giving \\\" in
  // the manifest.
  EXPECT_THAT(fileNamed(*files, "", "ze-peer-configmap.yaml").Text,
              HasSubstr(R"(peer.json: "{\"port\": 46001, \"x\": \"\xe9\t\\\"\"}")"));
}

// A name each engine cannot take, or a folder a unit file cannot hold, is
// refused before anything is made of it.
TEST(ExportTargets, RefuseNamesTheirEngineCannotTake) {
  TempFolder temp;
  Workspace workspace = sampleWorkspace(temp);
  // Index 2 is the worker. The capital letter breaks the naming rules of Compose and Kubernetes,
  // but systemd takes it, as the last check of this group shows.
  workspace.Programs[2].Name = "ze-Worker";
  auto compose = composeFiles(workspace, {});
  ASSERT_FALSE(compose);
  EXPECT_EQ(compose.error().message(),
            "ze-Worker cannot name a Compose service or image (lower-case letters, digits, \"_.-\")");
  auto kubernetes = kubernetesManifests(workspace, {});
  ASSERT_FALSE(kubernetes);
  EXPECT_EQ(kubernetes.error().message(),
            "ze-Worker cannot name a Kubernetes object (at most 56 lower-case letters, digits and \"-\")");
  EXPECT_TRUE(systemdUnits(workspace, {}));

  // With "ze-" in front this makes 57 characters, one over the limit of 56; the 53 letters further
  // down make exactly 56.
  workspace.Programs[2].Name = "ze-" + std::string(54, 'w');
  EXPECT_FALSE(kubernetesManifests(workspace, {}));
  workspace.Programs[2].Name = "ze-" + std::string(53, 'w');
  EXPECT_TRUE(kubernetesManifests(workspace, {}));
  // A dot is where the two engines differ: Compose allows it in a name, Kubernetes manifests
  // refuse it here.
  workspace.Programs[2].Name = "ze-a.b";
  EXPECT_FALSE(kubernetesManifests(workspace, {}));
  EXPECT_TRUE(composeFiles(workspace, {}));

  SystemdOptions options;
  // Written as it is, the newline would end its line in the unit and turn the rest into a setting
  // of its own. The error shows it as a backslash and an n, so the message stays on one line.
  options.Prefix = "/srv/a\nExecStartPre=/bin/evil";
  auto units = systemdUnits(workspace, options);
  ASSERT_FALSE(units);
  EXPECT_EQ(units.error().message(),
            "/srv/a\\nExecStartPre=/bin/evil cannot be named in a unit file: it holds a control character");
}

}  // namespace
}  // namespace ze::exporter

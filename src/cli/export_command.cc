/*
 * Declares the export command line and carries out the chosen target. addExportCommand runs before
 * parsing and binds the flags to fields of an ExportCommand, which must therefore outlive the
 * CLI::App; runExport runs after parsing and reads those fields. It reads bin/, builds the chosen
 * target's files in memory, opens the output folder, writes, and prints the paths. The folder is
 * opened only once the files are built, so an unusable workspace leaves no output behind. Warnings
 * about addresses come last and do not change the status.
 */
#include "cli/export_command.h"

#include "cli/export_help.h"
#include "export/output_files.h"
#include "export/peer_addresses.h"
#include "export/workspace.h"
#include "os/console.h"
#include "os/file_path.h"
#include "os/file_system.h"
#include "os/folder_writer.h"
#include "os/text/duration_text.h"
#include "os/text/printable.h"

#include <CLI/CLI.hpp>

#include <map>

namespace ze::cli {

namespace {

constexpr std::string_view binName = "bin";
constexpr std::string_view exportName = "export";

// Used as a CLI11 check, where an empty string means the value is accepted and other text is the
// error shown. "0s" parses but is refused for not being above 0.
std::string durationProblem(const std::string& text) {
  auto duration = os::parseDuration(text);
  if (!duration) return duration.error().message();
  if (duration->count() <= 0) return "must be more than 0: TimeoutStopSec=0 would wait for ever";
  return {};
}

// An image name goes into a Dockerfile line and a YAML text: one word.
std::string imageProblem(const std::string& text) {
  // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative there
  // and pass for control characters. "my image" is refused for its blank, 0x20.
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return "must be one word, without blanks or control characters";
  return text.empty() ? "must not be empty" : "";
}

// The three targets bind the same field, command.Out. They can share it because at most one of
// them is chosen in a run. It stays empty when the flag is absent, and outputFolder then picks the
// default.
void addOutFlag(CLI::App& target, ExportCommand& command, std::string_view name) {
  target
      .add_option(
          "-o,--out", command.Out,
          fmt::format("the folder to write into (default: export/{} in the workspace); a link there is refused", name))
      ->option_text("DIR");
}

void addSystemdFlags(CLI::App& target, ExportCommand& command) {
  addOutFlag(target, command, "systemd");
  // No default is set here: an absent flag leaves Prefix as SystemdOptions initialises it. A given
  // one must start with a slash, so "bin" is refused while parsing.
  target
      .add_option("--prefix", command.SystemdOptions.Prefix,
                  "the absolute path bin/ has on the machine that runs the units (default: bin/'s path here)")
      ->option_text("DIR")
      ->check([](const std::string& text) {
        return text.starts_with('/') ? std::string() : std::string("must be an absolute path");
      });
  // Grace is kept as text and converted in targetFiles. The check applies to a value given on the
  // command line, so the default "5s" in ExportCommand has to be one that parses.
  target
      .add_option("--grace", command.Grace,
                  "TimeoutStopSec=: how long systemd waits after SIGTERM before SIGKILL (default 5s)")
      ->option_text("DURATION")
      ->check(durationProblem);
}

void addComposeFlags(CLI::App& target, ExportCommand& command) {
  addOutFlag(target, command, "compose");
  target
      .add_option(
          "--base", command.ComposeOptions.BaseImage,
          fmt::format("the image each program's Dockerfile starts FROM (default {})", exporter::defaultBaseImage))
      ->option_text("IMAGE")
      ->check(imageProblem);
  target
      .add_option("--caddy-image", command.ComposeOptions.CaddyImage,
                  fmt::format("the image Caddy runs from (default {})", exporter::defaultCaddyImage))
      ->option_text("IMAGE")
      ->check(imageProblem);
  // The two words accepted here are the ones targetFiles and peersNeedNames compare with; a new
  // mode must be added in all three places.
  target
      .add_option("--network", command.Network,
                  "host: every container on the machine's network, localhost kept as it is (one machine); "
                  "services, the default: the project's network, the proxy's upstreams named by service")
      ->option_text("MODE")
      ->check(CLI::IsMember({"host", "services"}));
}

void addKubernetesFlags(CLI::App& target, ExportCommand& command) {
  addOutFlag(target, command, "kubernetes");
  // Empty is allowed here, unlike for the other image flags, because it means no prefix. It is
  // joined as given, so a registry path needs its own trailing slash.
  target
      .add_option("--image-prefix", command.KubernetesOptions.ImagePrefix,
                  "put before each image name ze-NAME:TAG, e.g. registry.example.com/team/ (default: none)")
      ->option_text("PREFIX")
      ->check([](const std::string& text) { return text.empty() ? std::string() : imageProblem(text); });
  target.add_option("--tag", command.KubernetesOptions.Tag, "the images' tag (default latest)")
      ->option_text("TAG")
      ->check(imageProblem);
  target
      .add_option("--caddy-image", command.KubernetesOptions.CaddyImage,
                  fmt::format("the image Caddy runs from (default {})", exporter::defaultCaddyImage))
      ->option_text("IMAGE")
      ->check(imageProblem);
}

Result<std::vector<exporter::OutputFile>> targetFiles(ExportCommand& command, const exporter::Workspace& workspace,
                                                      CLI::App* target) {
  // The target is recognised by comparing pointers with the ones addExportCommand stored.
  // Kubernetes is the case that remains, so a fourth target needs its own branch before the last
  // return.
  if (target == command.Systemd) {
    // Dereferenced without a test because durationProblem has already refused text that does not
    // parse.
    command.SystemdOptions.Grace = *os::parseDuration(command.Grace);
    return exporter::systemdUnits(workspace, command.SystemdOptions);
  }
  if (target == command.Compose) {
    command.ComposeOptions.Network =
        command.Network == "host" ? exporter::ComposeNetwork::host : exporter::ComposeNetwork::services;
    return exporter::composeFiles(workspace, command.ComposeOptions);
  }
  return exporter::kubernetesManifests(workspace, command.KubernetesOptions);
}

// Loopback addresses between services carry over to systemd and to a
// Compose project on the host's network, and to nothing else.
bool peersNeedNames(const ExportCommand& command, CLI::App* target) {
  // On the services' own network or in a cluster, each program has its own loopback, so
  // localhost:PORT no longer reaches a neighbour. With --network host it still does.
  return target == command.Kubernetes || (target == command.Compose && command.Network != "host");
}

// --out, or export/TARGET in the workspace, neither of them through a link.
Result<os::FolderWriter> outputFolder(const ExportCommand& command, const std::string& target) {
  // --out is used as it stands, without the target's name added: `--out build` for compose writes
  // into build, not build/compose.
  if (!command.Out.empty()) return os::FolderWriter::open(command.Out);
  // The default takes two steps, so that export and the folder inside it are each opened by
  // FolderWriter, where a link is refused. The name is relative, which makes it the current
  // folder's export, beside the bin/ that runExport reads.
  ZE_TRY_ASSIGN(os::FolderWriter exports, os::FolderWriter::open(std::string(exportName)));
  return exports.subfolder(target);
}

int exportError(const Error& error) {
  os::console::writeErr(fmt::format("Error: {}\n", error.message()));
  return 1;
}

}  // namespace

void addExportCommand(CLI::App& root, ExportCommand& command, const AddSubcommand& addSubcommand) {
  command.Export =
      addSubcommand(root, exportName, "Write bin/ as systemd units, a Compose project or Kubernetes manifests");
  command.Export->footer(std::string(exportLongDescription));
  // None or one: naming no target is valid and makes runExport print the help, while two targets
  // are refused in parsing.
  command.Export->require_subcommand(0, 1);
  command.Compose = addSubcommand(*command.Export, "compose", "Write compose.yaml and a Dockerfile per program");
  command.Compose->footer(std::string(exportComposeLongDescription));
  addComposeFlags(*command.Compose, command);
  command.Kubernetes =
      addSubcommand(*command.Export, "kubernetes", "Write ConfigMaps, Deployments, Services and a kustomization.yaml");
  command.Kubernetes->footer(std::string(exportKubernetesLongDescription));
  addKubernetesFlags(*command.Kubernetes, command);
  command.Systemd = addSubcommand(*command.Export, "systemd", "Write a systemd service unit per program and a target");
  command.Systemd->footer(std::string(exportSystemdLongDescription));
  addSystemdFlags(*command.Systemd, command);
}

int runExport(ExportCommand& command) {
  auto chosen = command.Export->get_subcommands();
  // Status 0, as asking for export alone is a request for help and not an error.
  if (chosen.empty()) {
    os::console::writeOut(command.Export->help());
    return 0;
  }
  CLI::App* target = chosen.front();
  auto workspaceDir = os::currentDirectory();
  if (!workspaceDir) return exportError(workspaceDir.error());
  // Only this read depends on bin/ being usable; the targets and the peer warnings work from the
  // workspace it returns.
  auto workspace = exporter::readWorkspace(os::joinPath(*workspaceDir, binName));
  if (!workspace) return exportError(workspace.error());
  auto files = targetFiles(command, *workspace, target);
  if (!files) return exportError(files.error());
  auto folder = outputFolder(command, target->get_name());
  if (!folder) return exportError(folder.error());
  // The paths printed are the ones writeOutput returns, and they appear only when the whole write
  // succeeded.
  auto written = exporter::writeOutput(*folder, *files);
  if (!written) return exportError(written.error());
  std::string report;
  for (const std::string& path : *written) report += fmt::format("wrote {}\n", os::printable(path));
  os::console::writeOut(report);
  // Warnings go to standard error, apart from the list of paths on standard output, so a script
  // can read that list alone. The files are already written by now; the warnings tell which
  // addresses in the configs need changing.
  if (peersNeedNames(command, target)) {
    std::string warnings;
    for (const std::string& warning : exporter::peerWarnings(*workspace))
      warnings += fmt::format("warning: {}\n", warning);
    os::console::writeErr(warnings);
  }
  return 0;
}

}  // namespace ze::cli

// `ze-local export systemd|compose|kubernetes`: the command objects, their
// flags and the action that reads bin/ and writes the chosen target.
#pragma once

#include "export/compose_files.h"
#include "export/kubernetes_manifests.h"
#include "export/systemd_units.h"

#include <functional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace ze::cli {

struct ExportCommand {
  CLI::App* Export = nullptr;
  CLI::App* Systemd = nullptr;
  CLI::App* Compose = nullptr;
  CLI::App* Kubernetes = nullptr;
  std::string Out;
  std::string Grace = "5s";
  std::string Network = "services";
  exporter::SystemdOptions SystemdOptions;
  exporter::ComposeOptions ComposeOptions;
  exporter::KubernetesOptions KubernetesOptions;
};

// Makes a subcommand of `parent` with the flags every command has.
using AddSubcommand = std::function<CLI::App*(CLI::App& parent, std::string_view name, const std::string& description)>;

// Adds `export` and its three targets to `root`, binding their flags to `command`.
void addExportCommand(CLI::App& root, ExportCommand& command, const AddSubcommand& addSubcommand);

// Runs the target chosen under `export`, in the workspace that is the
// current folder; without one, prints export's help. The exit status.
int runExport(ExportCommand& command);

}  // namespace ze::cli

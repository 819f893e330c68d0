// `export compose`: compose.yaml, and for each program a build folder with
// its Dockerfile, the program and its config; Caddy from an image of its
// own with the proxy file and the front end mounted.
#pragma once

#include "export/output_files.h"
#include "export/workspace.h"
#include "os/error.h"

#include <string>
#include <vector>

namespace ze::exporter {

inline constexpr std::string_view defaultBaseImage = "debian:bookworm-slim";
inline constexpr std::string_view defaultCaddyImage = "caddy:2";

enum class ComposeNetwork {
  services,  // the project's own network, services reached by name
  host,      // the machine's network: localhost stays as it is
};

struct ComposeOptions {
  std::string BaseImage{defaultBaseImage};
  std::string CaddyImage{defaultCaddyImage};
  ComposeNetwork Network = ComposeNetwork::services;
};

Result<std::vector<OutputFile>> composeFiles(const Workspace& workspace, const ComposeOptions& options);

}  // namespace ze::exporter

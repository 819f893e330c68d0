// `export kubernetes`: per service a ConfigMap with its config, a
// Deployment and a Service; a Deployment alone for a program without a
// port; Caddy's Deployment, ConfigMap and Service; a kustomization.yaml
// naming them all. Each manifest is a file of its own.
#pragma once

#include "export/output_files.h"
#include "export/proxy_service.h"
#include "export/workspace.h"
#include "os/error.h"

#include <string>
#include <vector>

namespace ze::exporter {

struct KubernetesOptions {
  std::string ImagePrefix;  // before ze-NAME, e.g. "registry.example.com/team/"
  std::string Tag{defaultTag};
  std::string CaddyImage{"caddy:2"};
};

Result<std::vector<OutputFile>> kubernetesManifests(const Workspace& workspace, const KubernetesOptions& options);

}  // namespace ze::exporter

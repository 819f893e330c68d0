/*
 * Turns each program, and then Caddy, into a Container description and renders manifests from it.
 * The objects find each other by text alone: a Service picks pods by the name label, a Deployment
 * names its ConfigMap, and the proxy file reaches a program by its Service's name. A change to one
 * of these names has to be made on both sides. The kustomization comes last, since it is built
 * from the list of files gathered before it.
 */
#include "export/kubernetes_manifests.h"

#include "export/peer_addresses.h"
#include "export/yaml_text.h"
#include "os/file_path.h"

#include <fmt/format.h>

namespace ze::exporter {

namespace {

constexpr std::string_view header = "# Written by ze-local export kubernetes.\n";
constexpr std::string_view nameLabel = "app.kubernetes.io/name";
constexpr std::string_view partOfLabel = "app.kubernetes.io/part-of";
constexpr std::string_view partOf = "ze-local";
// Joins a pod's volume to the container's mount of it. One name is enough, as a pod here has at
// most one volume.
constexpr std::string_view configVolume = "config";

// What a container of a Deployment is made of.
struct Container {
  std::string Name;
  std::string Image;
  // Without a port the container gets neither a port entry nor a readiness probe.
  std::optional<int> Port;
  // Empty leaves out both the mount and the pod's volume, and then ConfigKey and MountPath go
  // unused.
  std::string ConfigMap;  // mounted at MountPath (a file, through its key)
  std::string ConfigKey;
  std::string MountPath;
  std::vector<std::string> Command;  // empty: the image's own
};

// Expects an open map at the object's top level. `name` is the object's own and `app` the program
// it belongs to: the ConfigMap "ze-mail-config" carries the label "ze-mail".
void metadata(YamlText& yaml, std::string_view name, std::string_view app) {
  yaml.key("metadata").beginMap().field("name", name);
  yaml.key("labels").beginMap().field(nameLabel, app).field(partOfLabel, partOf).endMap();
  yaml.endMap();
}

// Holds one file: the key is its name and the value its whole text. The Deployment later picks the
// file out by the same key.
std::string configMap(std::string_view name, std::string_view app, std::string_view key, std::string_view text) {
  YamlText yaml;
  yaml.beginMap().field("apiVersion", "v1").field("kind", "ConfigMap");
  metadata(yaml, name, app);
  yaml.key("data").beginMap().field(key, text).endMap();
  yaml.endMap();
  return yaml.finish(header);
}

// The Service is named after the app, because the cluster's DNS turns that name into the address
// used in the rewritten proxy file. The port stays the same on both sides, so "ze-peer:46001"
// reaches a program listening on 46001.
std::string service(std::string_view app, int port) {
  YamlText yaml;
  yaml.beginMap().field("apiVersion", "v1").field("kind", "Service");
  metadata(yaml, app, app);
  yaml.key("spec").beginMap();
  yaml.key("selector").beginMap().field(nameLabel, app).endMap();
  yaml.key("ports")
      .beginList()
      .beginMap()
      .field("name", "tcp")
      .field("port", port)
      .field("targetPort", port)
      .endMap()
      .endList();
  yaml.endMap().endMap();
  return yaml.finish(header);
}

// Writes one element of the "containers" list, which the caller must have open.
void containerSpec(YamlText& yaml, const Container& container) {
  yaml.beginMap().field("name", container.Name).field("image", container.Image);
  // In Kubernetes "command" replaces the image's entrypoint, so it is left out when the image's
  // own should run.
  if (!container.Command.empty()) yaml.textList("command", container.Command);
  yaml.field("workingDir", containerWorkingDirectory);
  if (container.Port) {
    yaml.key("ports").beginList().beginMap().field("containerPort", *container.Port).endMap().endList();
    // A connection is tried every 2 seconds, and the Service sends the pod no traffic until one
    // succeeds.
    yaml.key("readinessProbe").beginMap();
    yaml.key("tcpSocket").beginMap().field("port", *container.Port).endMap();
    yaml.field("periodSeconds", 2).endMap();
  }
  if (!container.ConfigMap.empty()) {
    yaml.key("volumeMounts").beginList().beginMap();
    // subPath mounts the single file. Mounting the volume on the folder would hide whatever the
    // image has there. The price is that a running pod doesn't see later changes to the ConfigMap:
    // it must be restarted.
    yaml.field("name", configVolume).field("mountPath", container.MountPath).field("subPath", container.ConfigKey);
    yaml.key("readOnly").boolean(true);
    yaml.endMap().endList();
  }
  yaml.endMap();
}

std::string deployment(const Container& container) {
  YamlText yaml;
  yaml.beginMap().field("apiVersion", "apps/v1").field("kind", "Deployment");
  metadata(yaml, container.Name, container.Name);
  yaml.key("spec").beginMap().field("replicas", 1);
  // These labels must also be on the pod template below, or the API server rejects the Deployment.
  yaml.key("selector").beginMap().key("matchLabels").beginMap().field(nameLabel, container.Name).endMap().endMap();
  yaml.key("template").beginMap();
  yaml.key("metadata")
      .beginMap()
      .key("labels")
      .beginMap()
      .field(nameLabel, container.Name)
      .field(partOfLabel, partOf)
      .endMap()
      .endMap();
  yaml.key("spec").beginMap();
  yaml.key("containers").beginList();
  containerSpec(yaml, container);
  yaml.endList();
  if (!container.ConfigMap.empty()) {
    yaml.key("volumes").beginList().beginMap().field("name", configVolume);
    yaml.key("configMap").beginMap().field("name", container.ConfigMap).endMap();
    yaml.endMap().endList();
  }
  // Closes, from the inside out, the pod's spec, the template, the Deployment's spec and the
  // document.
  yaml.endMap().endMap().endMap().endMap();
  return yaml.finish(header);
}

std::string kustomization(const std::vector<OutputFile>& files) {
  std::vector<std::string> resources;
  resources.reserve(files.size());
  for (const OutputFile& file : files) resources.push_back(file.Name);
  YamlText yaml;
  yaml.beginMap().field("apiVersion", "kustomize.config.k8s.io/v1beta1").field("kind", "Kustomization");
  yaml.textList("resources", resources);
  yaml.endMap();
  return yaml.finish(header);
}

}  // namespace

// The pattern's lookahead limits the length, and the rest asks for a letter or digit at both ends.
// A name of 56 characters plus the 7 of "-config" makes exactly 63.
Result<std::vector<OutputFile>> kubernetesManifests(const Workspace& workspace, const KubernetesOptions& options) {
  // Room for "-config" in a ConfigMap's name of at most 63.
  ZE_TRY(checkProgramNames(workspace, "(?=.{1,56}$)[a-z0-9]([-a-z0-9]*[a-z0-9])?",
                           "Kubernetes object (at most 56 lower-case letters, digits and \"-\")"));
  // Done before any manifest is made, so an upstream that matches no service ends the export with
  // nothing built.
  ZE_TRY_ASSIGN(std::string caddyfile, caddyfileForServiceNames(workspace));
  std::vector<OutputFile> files;
  auto add = [&files](std::string name, std::string text) {
    files.push_back(textFile({}, std::move(name), std::move(text)));
  };
  for (const Program& program : workspace.Programs) {
    // A fresh Container for each program keeps one program's config from carrying over to a next
    // one that has no port.
    Container container;
    container.Name = program.Name;
    container.Image = imageName(program.Name, options.ImagePrefix, options.Tag);
    container.Port = program.Port;
    if (program.Port) {
      container.ConfigMap = program.Name + "-config";
      container.ConfigKey = program.ConfigFile;
      // For a config file "mail.json" this is /srv/mail.json, in the working directory given to
      // the container.
      container.MountPath = os::joinPath(containerWorkingDirectory, program.ConfigFile);
      add(program.Name + "-configmap.yaml",
          configMap(container.ConfigMap, program.Name, program.ConfigFile, program.Config));
    }
    add(program.Name + "-deployment.yaml", deployment(container));
    if (program.Port) add(program.Name + "-service.yaml", service(program.Name, *program.Port));
  }
  const std::string caddy(caddyName);
  Container proxy;
  proxy.Name = caddy;
  proxy.Image = options.CaddyImage;
  proxy.Port = proxyPort;
  proxy.ConfigMap = caddy + "-config";
  proxy.ConfigKey = caddyfileName;
  proxy.MountPath = caddyfileInContainer;
  // Given in full, so that Caddy reads the file mounted at MountPath whatever the image would
  // start by default.
  proxy.Command = caddyCommand();
  add(caddy + "-configmap.yaml", configMap(proxy.ConfigMap, caddy, caddyfileName, caddyfile));
  add(caddy + "-deployment.yaml", deployment(proxy));
  add(caddy + "-service.yaml", service(caddy, proxyPort));
  // Built before kustomization.yaml is added, or that file would list itself as a resource.
  std::string index = kustomization(files);
  add("kustomization.yaml", std::move(index));
  return files;
}

}  // namespace ze::exporter

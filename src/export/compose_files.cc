/*
 * Checks the program names, settles the proxy file's text for the chosen network, then writes one
 * YAML document from top to bottom and gathers it with the build folders' files. Everything stays
 * in memory as OutputFile entries, and programs are only named for copying. A program's name
 * serves as service key, build context, folder and executable name at once, so these places must
 * change together.
 */
#include "export/compose_files.h"

#include "export/peer_addresses.h"
#include "export/proxy_service.h"
#include "export/yaml_text.h"
#include "os/file_path.h"

#include <fmt/format.h>

namespace ze::exporter {

namespace {

constexpr std::string_view composeName = "compose.yaml";
constexpr std::string_view dockerfileName = "Dockerfile";
constexpr std::string_view caddyServiceName = "ze-caddy";
constexpr std::string_view header = "# Written by ze-local export compose.\n";

// The COPY sources are relative to the build context, which is the program's own folder.
// composeFiles has to put the executable there, and the config too whenever the program has a
// port, or the image build fails.
std::string dockerfile(const Program& program, const ComposeOptions& options) {
  std::string text = fmt::format(
      "# Written by ze-local export compose: {0} with bin/ as its working directory.\n"
      "FROM {1}\n"
      "WORKDIR {2}\n"
      "COPY {0} /usr/local/bin/{0}\n",
      program.Name, options.BaseImage, containerWorkingDirectory);
  if (program.Port)
    text += fmt::format("COPY {0} {1}/{0}\nEXPOSE {2}\n", program.ConfigFile, containerWorkingDirectory, *program.Port);
  // The bracketed form starts the program without a shell, so it receives the container's stop
  // signal itself.
  text += fmt::format("CMD [\"/usr/local/bin/{}\"]\n", program.Name);
  return text;
}

// Adds one entry to the "services" map, which the caller must have open.
void programService(YamlText& yaml, const Program& program, const ComposeOptions& options) {
  yaml.key(program.Name).beginMap();
  yaml.key("build").beginMap().field("context", program.Name).endMap();
  yaml.field("image", imageName(program.Name, "", defaultTag));
  yaml.field("restart", "on-failure");
  // On the host network a listening port is already on the machine, so nothing is exposed.
  // Otherwise "expose" names the port for the other services without publishing it.
  if (options.Network == ComposeNetwork::host)
    yaml.field("network_mode", "host");
  else if (program.Port)
    yaml.textList("expose", {std::to_string(*program.Port)});
  yaml.endMap();
}

void caddyService(YamlText& yaml, const Workspace& workspace, const ComposeOptions& options) {
  // "./" is resolved against the folder of compose.yaml, where composeFiles puts the proxy file.
  // The front end is mounted from the workspace's bin folder instead of being copied into the
  // output.
  std::vector<std::string> volumes = {fmt::format("./{}:{}:ro", caddyfileName, caddyfileInContainer)};
  if (workspace.HasWeb)
    volumes.push_back(fmt::format("{}:{}/web:ro", os::joinPath(workspace.Bin, "web"), containerWorkingDirectory));
  std::vector<std::string> programs;
  for (const Program& program : workspace.Programs) programs.push_back(program.Name);
  yaml.key(caddyServiceName).beginMap();
  yaml.field("image", options.CaddyImage);
  yaml.textList("command", caddyCommand());
  yaml.field("working_dir", containerWorkingDirectory);
  yaml.textList("volumes", volumes);
  // This list form orders the start only: Caddy may be up before a program takes connections.
  yaml.textList("depends_on", programs);
  yaml.field("restart", "on-failure");
  // Only Caddy gets a published port, 8080:8080. The programs are reached through it.
  if (options.Network == ComposeNetwork::host)
    yaml.field("network_mode", "host");
  else
    yaml.textList("ports", {fmt::format("{0}:{0}", proxyPort)});
  yaml.endMap();
}

}  // namespace

Result<std::vector<OutputFile>> composeFiles(const Workspace& workspace, const ComposeOptions& options) {
  // Names go unchanged into YAML keys, image names and Dockerfile paths, so they are checked
  // before anything is built: "ze-mail" fits the pattern, "Ze-Mail" does not.
  ZE_TRY(checkProgramNames(workspace, "[a-z0-9][a-z0-9_.-]*",
                           "Compose service or image (lower-case letters, digits, \"_.-\")"));
  std::string caddyfile = workspace.Caddyfile;
  // Inside Caddy's container localhost is that container itself, so upstreams must name services.
  // On the host network the file is right as it stands. The rewrite can fail, and then no files
  // are returned.
  if (options.Network == ComposeNetwork::services) {
    ZE_TRY_ASSIGN(caddyfile, caddyfileForServiceNames(workspace));
  }
  YamlText yaml;
  yaml.beginMap().key("services").beginMap();
  for (const Program& program : workspace.Programs) programService(yaml, program, options);
  caddyService(yaml, workspace, options);
  yaml.endMap().endMap();

  std::vector<OutputFile> files;
  files.push_back(textFile({}, std::string(composeName), yaml.finish(header)));
  files.push_back(textFile({}, std::string(caddyfileName), caddyfile));
  for (const Program& program : workspace.Programs) {
    files.push_back(textFile(program.Name, std::string(dockerfileName), dockerfile(program, options)));
    // COPY in the Dockerfile keeps file modes, so the executable bit set here is what lets the
    // program start in the container.
    files.push_back(copiedFile(program.Name, program.Name, os::joinPath(workspace.Bin, program.Name), programFileMode));
    // Same condition as the config's COPY line in dockerfile(): the two must agree.
    if (program.Port) files.push_back(textFile(program.Name, program.ConfigFile, program.Config));
  }
  return files;
}

}  // namespace ze::exporter

/*
 * Holds the long help texts of export and its three targets as plain constants, which
 * addExportCommand attaches as the footers of the commands. Nothing is computed or filled in here:
 * flags, defaults and file names are repeated by hand from the code that defines them, so a change
 * there has to be made here as well. The constants are visible to other files because their header
 * declares them; a const at namespace scope is otherwise local to its file.
 */
#include "cli/export_help.h"

namespace ze::cli {

// Printed also when export is run without a target, as runExport then writes the command's help
// and ends with status 0. The promise that nothing is written on a bad bin/ rests on the order in
// runExport: the workspace is read and the files are built before the output folder is opened.
const std::string_view exportLongDescription =
    "export writes the workspace that localbuild made as files for another engine,\n"
    "from bin/ alone: the ze- programs, each service's bin/NAME.json with its\n"
    "port, the routes of bin/Caddyfile and the front end bin/web. It fails, and\n"
    "writes nothing, without bin/ or bin/Caddyfile, or when a config in bin/ has\n"
    "no port.\n"
    "\n"
    "  systemd      a service unit per program, ze-caddy.service, ze-local.target\n"
    "  compose      compose.yaml and a build folder with a Dockerfile per program\n"
    "  kubernetes   ConfigMaps, Deployments, Services and a kustomization.yaml\n"
    "\n"
    "The files go to export/TARGET in the workspace, or to --out DIR, and are the\n"
    "same, byte for byte, for the same bin/. Nothing is written outside that\n"
    "folder; a link at it or inside it is refused, never followed. Each path\n"
    "written is printed on standard output. For compose and kubernetes, every\n"
    "localhost:PORT or 127.0.0.1:PORT in a service's config that is another\n"
    "service's port is printed on standard error as a warning, with the address to\n"
    "use there instead (ze-NAME:PORT). Errors end it with status 1.\n"
    "\n"
    "Flags:\n"
    "  --config FILE  the configuration file (default: $HOME/.ze-local.yaml)\n"
    "  -h, --help     print this help and exit";

// The grace period must be more than 0 because durationProblem refuses zero and less; its default
// is the "5s" that ExportCommand starts with. The prefix has to begin with a slash, which its flag
// checks, so the units can name the programs by absolute path on a machine other than this one.
const std::string_view exportSystemdLongDescription =
    "export systemd writes ze-NAME.service for each program of bin/: it runs the\n"
    "program in bin/ (WorkingDirectory=, ExecStart=), is restarted on failure, is\n"
    "stopped as a whole process group, and is given --grace between SIGTERM and\n"
    "SIGKILL; a service is ready when its port takes connections. ze-caddy.service\n"
    "runs `caddy run` in bin/, ze-local.target wants them all, and INSTALL says how\n"
    "to link and enable them (systemctl link, systemctl enable --now).\n"
    "\n"
    "Flags:\n"
    "  -o, --out DIR        the folder to write into (default: export/systemd)\n"
    "  --prefix DIR         bin/'s absolute path on the machine that runs the units\n"
    "                       (default: bin/'s path here)\n"
    "  --grace DURATION     TimeoutStopSec=, more than 0 (default 5s)\n"
    "  --config FILE        the configuration file (default: $HOME/.ze-local.yaml)\n"
    "  -h, --help           print this help and exit";

// The two default images are spelled out here, while the flags' own descriptions take them from
// exporter::defaultBaseImage and exporter::defaultCaddyImage; when a constant changes, this text
// does not follow. The default of --network is the "services" in ExportCommand. It also decides
// the warnings: with host, peersNeedNames is false and none are printed.
const std::string_view exportComposeLongDescription =
    "export compose writes compose.yaml, the proxy file Caddyfile, and a folder per\n"
    "program holding a Dockerfile (FROM --base), the program and its config: the\n"
    "image runs the program in /srv, where its config is, and exposes its port.\n"
    "Caddy runs from --caddy-image in /srv with the Caddyfile and bin/web mounted,\n"
    "published on port 8080; its upstreams localhost:PORT become the services'\n"
    "names (ze-NAME:PORT). With --network host every container shares the\n"
    "machine's network and localhost stays as it is: for one machine.\n"
    "Run `docker-compose up --build` in the folder.\n"
    "\n"
    "Flags:\n"
    "  -o, --out DIR         the folder to write into (default: export/compose)\n"
    "  --base IMAGE          the programs' base image (default debian:bookworm-slim)\n"
    "  --caddy-image IMAGE   Caddy's image (default caddy:2)\n"
    "  --network MODE        services (default) or host\n"
    "  --config FILE         the configuration file (default: $HOME/.ze-local.yaml)\n"
    "  -h, --help            print this help and exit";

// The prefix and the name are joined with nothing between them: registry.example.com/team/ with
// tag v2 gives registry.example.com/team/ze-NAME:v2. With neither flag the name is ze-NAME:latest,
// the one the text gives for the images of export compose, so a change to the default tag would
// break that match.
const std::string_view exportKubernetesLongDescription =
    "export kubernetes writes, for each service, a ConfigMap holding bin/NAME.json,\n"
    "a Deployment of the image PREFIXze-NAME:TAG that mounts it as NAME.json in\n"
    "its working directory /srv and is ready when its port takes connections, and\n"
    "a Service on that port; a program without a port gets a Deployment alone.\n"
    "Caddy gets a Deployment of --caddy-image, a ConfigMap with the Caddyfile, its\n"
    "upstreams named by service (ze-NAME:PORT), and a Service on port 8080.\n"
    "kustomization.yaml lists them all: `kubectl apply -k DIR`. The images are\n"
    "the ones export compose builds (ze-NAME:latest), pushed where the cluster\n"
    "finds them.\n"
    "\n"
    "Flags:\n"
    "  -o, --out DIR           the folder to write into (default: export/kubernetes)\n"
    "  --image-prefix PREFIX   before each image name (default: none)\n"
    "  --tag TAG               the images' tag (default latest)\n"
    "  --caddy-image IMAGE     Caddy's image (default caddy:2)\n"
    "  --config FILE           the configuration file (default: $HOME/.ze-local.yaml)\n"
    "  -h, --help              print this help and exit";

}  // namespace ze::cli

// What `ze-local export` reads from a workspace's bin/, the one source of
// every target: the ze- programs, each service's config with its port, the
// proxy file and whether a front end is there. Everything in bin/ is outside
// input: files are read bounded, as regular files whose links stay in bin/.
#pragma once

#include "os/error.h"

#include <optional>
#include <string>
#include <vector>

namespace ze::exporter {

struct Program {
  std::string Name;         // ze-auth
  std::string Short;        // auth
  std::optional<int> Port;  // from bin/auth.json; none for a program without a config
  std::string ConfigFile;   // auth.json, or empty
  std::string Config;       // the config's text
};

struct Workspace {
  std::string Bin;                // absolute
  std::vector<Program> Programs;  // by name
  std::string Caddyfile;          // bin/Caddyfile's text
  bool HasWeb = false;            // bin/web is a folder
};

// The workspace whose bin/ is `bin` (an absolute path). Fails on a missing
// bin/ or bin/Caddyfile, a bin/ without ze- programs, a ze- entry that is
// no regular file, and a service config without a port or whose port is no
// TCP port.
Result<Workspace> readWorkspace(const std::string& bin);

// Fails, naming the first program whose name does not match `pattern`
// (an ECMAScript regular expression), as "ze-x y cannot name a DESCRIBED".
Status checkProgramNames(const Workspace& workspace, std::string_view pattern, std::string_view described);

// The program whose config holds `port`, if any.
const Program* serviceOnPort(const Workspace& workspace, int port);

}  // namespace ze::exporter

// The Caddy web server's configuration: the web front end on :8080 and one
// path-prefix route per service to its local port.
#pragma once

#include "os/error.h"

#include <map>
#include <string>

namespace ze::builder {

// Short name -> port. Sorted, so the proxy file is the same on every run.
using ServicePorts = std::map<std::string, int>;

// Writes the proxy file to `filename` (created 0666 less the umask, or
// truncated).
Status writeCaddyfile(const ServicePorts& routes, const std::string& filename);

}  // namespace ze::builder

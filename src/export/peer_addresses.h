// Addresses of one service as another reaches it on one machine
// (localhost:46001, 127.0.0.1:46001), which on Compose and Kubernetes must
// name the service instead (ze-peer:46001): rewritten in the proxy file,
// pointed out in the services' own configs, which are the services' to read.
#pragma once

#include "export/workspace.h"
#include "os/error.h"

#include <string>
#include <vector>

namespace ze::exporter {

// bin/Caddyfile with every loopback upstream of a reverse_proxy line turned
// into the name of the service on that port. An upstream on a port that no
// service has is an error, as nothing could be named for it.
Result<std::string> caddyfileForServiceNames(const Workspace& workspace);

// One warning per loopback address in a service's config, on another
// service's port: `auth.json: "http://localhost:46001" is service peer; on
// compose and kubernetes use http://ze-peer:46001`. In config order, texts
// of objects in key order.
std::vector<std::string> peerWarnings(const Workspace& workspace);

}  // namespace ze::exporter

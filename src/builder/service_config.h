// Giving a service its port: a copy of the service's JSON config with the
// top-level "port" replaced, written where the service will run. The copy is
// written in the indented, key-sorted form of json::writeIndented, so the
// rewritten configs of all services look alike whatever their sources did.
#pragma once

#include "os/error.h"

#include <string>

namespace ze::builder {

// Reads `inputFile`, sets its top-level "port" member (exact key, whatever
// it held) to `newPort` and writes the whole document to `outputFile`,
// created with mode 0777 less the umask or truncated in place. True when
// the config has a top-level "port" and its copy was written and closed. A
// config without "port" (or that is just null) is no service: false, and
// nothing is written. A file that cannot be read, is not JSON or whose top
// level is not an object is an error, as is any failure to write.
//
// The config comes from a cloned repository: only a regular file of at most
// 64 MiB is read, and when `inputRoot` is given (`inputFile` then lies
// inside it), no link on its way may lead out of that folder. A link at
// `outputFile` is refused, not written through, and a copy that would pass
// 256 MiB is refused with nothing left of it.
Result<bool> updatePortInJSONFile(const std::string& inputFile, const std::string& outputFile, int newPort,
                                  const std::string& inputRoot = {});

}  // namespace ze::builder

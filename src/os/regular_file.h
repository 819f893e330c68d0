// Reading a whole file that came from outside (a cloned repository, a home
// folder), bounded: only a regular file is read, so a FIFO cannot stall the
// tool and a device cannot feed it without end, and no more than a cap.
#pragma once

#include "os/error.h"

#include <cstddef>
#include <string>

namespace ze::os {

// The content of `path` when it is a regular file (a link to one counts) of
// at most `maxBytes`. It is opened without blocking, so a FIFO or a device
// is refused ("read PATH: not a regular file") rather than waited on; a
// larger file is refused with a message naming the cap.
Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// The same for `path` inside the folder `root` (`path` begins with `root`
// and "/"), which no link on the way may lead out of; such a link is
// refused ("open PATH: leads out of ROOT").
Result<std::string> readRegularFileBeneath(const std::string& root, const std::string& path, std::size_t maxBytes);

// "64 MiB" for a cap in messages.
std::string sizeText(std::size_t bytes);

}  // namespace ze::os

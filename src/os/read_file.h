// Reading a whole file, bounded: no more than a cap is read, and unless
// asked otherwise only a regular file, so a file that came from outside (a
// cloned repository, a home folder) cannot stall the tool as a FIFO or feed
// it without end as a device.
#pragma once

#include "os/error.h"

#include <cstddef>
#include <string>

namespace ze::os {

enum class FileKinds {
  regular,  // a regular file, or a link to one
  any,      // a FIFO or a device too (`--config <(...)`), opened blocking
};

// The content of `path`, of at most `maxBytes`; a larger file is refused
// with a message naming the cap ("read PATH: the file is larger than the
// limit of 64 MiB"). For FileKinds::regular it is opened without blocking,
// so a FIFO or a device is refused ("read PATH: not a regular file") rather
// than waited on.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes, FileKinds kinds = FileKinds::regular);

// Whether `error`, from readFile or readFileBeneath, is the refusal of a
// file larger than the cap; its cause then holds the reason alone ("the file
// is larger than the limit of 64 MiB").
bool isTooLarge(const Error& error);

// A regular file as readFile reads it, for `path` inside the folder `root` (`path` begins with `root`
// and "/"), which no link on the way may lead out of; such a link is
// refused ("open PATH: leads out of ROOT").
Result<std::string> readFileBeneath(const std::string& root, const std::string& path, std::size_t maxBytes);

}  // namespace ze::os

// Sizes in messages: "64 MiB" for a cap, "1000 bytes" for what is not
// a whole number of mebibytes.
#pragma once

#include <cstddef>
#include <string>

namespace ze::os {

std::string sizeText(std::size_t bytes);

}  // namespace ze::os

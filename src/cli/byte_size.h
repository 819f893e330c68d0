// Sizes as a user writes them in a setting: a whole number of bytes, or one
// followed by a binary unit (K or KiB, M or MiB, G or GiB, in any case, with
// or without a blank before it): "67108864", "64MiB", "64 M", "512k".
#pragma once

#include "os/error.h"

#include <cstddef>
#include <string_view>

namespace ze::cli {

Result<size_t> parseByteSize(std::string_view text);

}  // namespace ze::cli

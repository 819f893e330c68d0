/*
 * Words a byte count for messages: 67108864 gives "64 MiB", 1048577 gives "1048577 bytes" and 0
 * gives "0 MiB".
 */
#include "os/text/size_text.h"

#include <fmt/format.h>

namespace ze::os {

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t mebibyte = std::size_t{1} << 20;
  if (bytes % mebibyte == 0) return fmt::format("{} MiB", bytes / mebibyte);
  return fmt::format("{} bytes", bytes);
}

}  // namespace ze::os

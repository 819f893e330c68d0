/*
 * Joins its parts exactly as given, so an image prefix has to bring its own closing slash.
 */
#include "export/proxy_service.h"

#include <fmt/format.h>

namespace ze::exporter {

std::vector<std::string> caddyCommand() {
  return {"caddy", "run", "--config", std::string(caddyfileInContainer), "--adapter", "caddyfile"};
}

std::string imageName(std::string_view program, std::string_view prefix, std::string_view tag) {
  return fmt::format("{}{}:{}", prefix, program, tag);
}

}  // namespace ze::exporter

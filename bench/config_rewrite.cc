// config_rewrite: the service config port rewrite alone, so that it can be
// timed against other JSON tools on a large config.
//
//   config_rewrite INPUT OUTPUT PORT
#include "builder/service_config.h"
#include "os/console.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

int main(int argc, char** argv) {
  int port = 0;
  if (argc != 4 || std::from_chars(argv[3], argv[3] + std::strlen(argv[3]), port).ec != std::errc()) {
    ze::os::console::writeErr("usage: config_rewrite INPUT OUTPUT PORT\n");
    return 2;
  }
  auto rewrite = ze::builder::updatePortInJSONFile(argv[1], argv[2], port);
  if (!rewrite) {
    ze::os::console::writeErr(fmt::format("config_rewrite: {}\n", rewrite.error().message()));
    return 1;
  }
  if (!*rewrite) {
    ze::os::console::writeErr(fmt::format("config_rewrite: {} has no \"port\"\n", argv[1]));
    return 1;
  }
  return 0;
}

// A bin/ as localbuild leaves it, for the export tests: two services that
// reach each other through localhost (auth names peer's port in its config),
// a program without a config, the proxy file with a route per service, and
// a front end.
#pragma once

#include "support/files.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace ze::testing {

inline constexpr int authPort = 46000;
inline constexpr int peerPort = 46001;

// The proxy file localbuild writes for `routes` ("auth", 46000), in its form.
inline std::string caddyfileFor(std::initializer_list<std::pair<std::string_view, int>> routes) {
  std::string text = "{\n\t# Global options\n}\n\n:8080 {\n\troot * ./web\n\tfile_server\n\troute {\n";
  for (const auto& [name, port] : routes)
    text +=
        fmt::format("\n\t\t@{0} {{\n\t\t\tpath /{0}*\n\t\t}}\n\t\treverse_proxy @{0} localhost:{1}\n\t\t", name, port);
  return text + "\n\t}\n}\n";
}

inline void writeSampleBin(const std::string& bin) {
  writeFile(bin + "/ze-auth", "#!/bin/sh\nexec sleep 1000\n", 0755);
  writeFile(bin + "/ze-peer", "#!/bin/sh\nexec sleep 1000\n", 0755);
  writeFile(bin + "/ze-worker", "#!/bin/sh\nexec sleep 1000\n", 0755);
  writeFile(bin + "/auth.json",
            fmt::format("{{\n  \"db\": \"postgres://127.0.0.1:5432/auth\",\n  \"name\": \"auth\",\n  \"peers\": [\n"
                        "    \"http://localhost:{}/v1\"\n  ],\n  \"port\": {}\n}}",
                        peerPort, authPort));
  writeFile(bin + "/peer.json", fmt::format("{{\n  \"port\": {}\n}}", peerPort));
  writeFile(bin + "/auth.pdf", "%PDF");
  writeFile(bin + "/Caddyfile", caddyfileFor({{"auth", authPort}, {"peer", peerPort}}));
  writeFile(bin + "/web/index.html", "<p>front end</p>\n");
}

}  // namespace ze::testing

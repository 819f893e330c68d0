// What the Compose and Kubernetes targets share about the containers: the
// working directory the services and Caddy run in, how Caddy is started,
// and how images are named.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ze::exporter {

// bin/ inside a container: the services find their configs there, and the
// proxy file's ./web is the front end there.
inline constexpr std::string_view containerWorkingDirectory = "/srv";
inline constexpr std::string_view caddyfileName = "Caddyfile";
inline constexpr std::string_view caddyfileInContainer = "/etc/caddy/Caddyfile";
inline constexpr std::string_view caddyName = "ze-caddy";
inline constexpr int proxyPort = 8080;
inline constexpr std::string_view defaultTag = "latest";

// caddy run with the proxy file, whatever the image's own command is.
std::vector<std::string> caddyCommand();

// PREFIX + NAME + ":" + TAG: "registry.example.com/team/ze-auth:1.2".
std::string imageName(std::string_view program, std::string_view prefix, std::string_view tag);

}  // namespace ze::exporter

// The platform of the localbuild tests: bare repositories made by
// fixtures/platform/make-repo.sh, the test forge serving a listing of them,
// and the Caddyfile localbuild writes for a set of routes.
#pragma once

#include "fixtures/forge/forge_server.h"
#include "support/files.h"
#include "support/shell_command.h"
#include "support/temp_folder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ze::e2e {

inline constexpr std::string_view platformDir = ZE_TEST_SOURCE_DIR "/fixtures/platform";

// Makes a bare repository of `kind` (see make-repo.sh) in `gitFolder`, with
// `target` for the kinds that take one; gives its file:// URL, or "" after
// failing the test.
inline std::string makeRepo(const std::string& gitFolder, const std::string& name, const std::string& kind,
                            const std::string& target = "") {
  auto made = testing::runShell(fmt::format(
      "{} {} {} {} {}", testing::shellQuote(std::string(platformDir) + "/make-repo.sh"), testing::shellQuote(gitFolder),
      testing::shellQuote(name), testing::shellQuote(kind), testing::shellQuote(target)));
  if (made.Status != 0 || !made.Output.ends_with('\n')) {
    ADD_FAILURE() << "make-repo.sh failed for " << name;
    return "";
  }
  return made.Output.substr(0, made.Output.find('\n'));
}

// Serves `elements` (the listing's JSON objects) from `forge`, stopped first
// if it runs (the listing is read at its start), and points the workspace's
// home config at it, `moreConfig` after the server line. Gives the forge's
// error, "" once it serves.
inline std::string serveListing(testing::ForgeServer& forge, const testing::TempFolder& ws,
                                const std::vector<std::string>& elements, const std::vector<std::string>& flags = {},
                                const std::string& moreConfig = "") {
  (void)forge.stop();
  std::string json = fmt::format("[{}]", fmt::join(elements, ", "));
  std::string error = forge.start(testing::sharedCertificates().Files, ws / "forge", json, flags);
  if (error.empty())
    testing::writeFile(ws / "home/.ze-local.yaml", fmt::format("server: {}\n{}", forge.server(), moreConfig));
  return error;
}

// The Caddyfile localbuild writes for `routes` (path and port, in order).
inline std::string expectedCaddyfile(const std::vector<std::pair<std::string, int>>& routes) {
  std::string text = "{\n\t# Global options\n}\n\n:8080 {\n\troot * ./web\n\tfile_server\n\troute {\n";
  for (const auto& [path, port] : routes)
    text +=
        fmt::format("\n\t\t@{0} {{\n\t\t\tpath /{0}*\n\t\t}}\n\t\treverse_proxy @{0} localhost:{1}\n\t\t", path, port);
  return text + "\n\t}\n}\n";
}

}  // namespace ze::e2e

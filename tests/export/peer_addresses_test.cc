// Loopback addresses between services: rewritten to service names in the
// proxy file, and pointed out, one warning each, in the services' configs.
#include "export/peer_addresses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ze::exporter {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty config becomes one that holds just the port, so service("peer", 46001) gets {"port":
// 46001}. A config that is passed in goes through as it is: its "port" isn't compared with the
// port argument, so the caller has to keep the two equal.
Program service(std::string shortName, int port, std::string config = {}) {
  Program program;
  program.Name = "ze-" + shortName;
  program.Short = shortName;
  program.Port = port;
  program.ConfigFile = shortName + ".json";
  program.Config = config.empty() ? fmt::format(R"({{"port": {}}})", port) : std::move(config);
  return program;
}

// The peer's config is the default one and holds no address, so a warning in these tests can come
// from auth.json alone.
Workspace twoServices(std::string authConfig, std::string caddyfile = {}) {
  Workspace workspace;
  workspace.Programs = {service("auth", 46000, std::move(authConfig)), service("peer", 46001)};
  workspace.Caddyfile = std::move(caddyfile);
  return workspace;
}

TEST(ExportPeerAddresses, RewritesTheProxysLoopbackUpstreamsOnly) {
  Workspace workspace = twoServices({},
                                    "{\n\t# localhost:46000 in a comment stays\n}\n:8080 {\n"
                                    "\t\treverse_proxy @auth localhost:46000\n"
                                    "\t\treverse_proxy @peer 127.0.0.1:46001 localhost:46000\n}");
  auto rewritten = caddyfileForServiceNames(workspace);
  ASSERT_TRUE(rewritten) << rewritten.error().message();
  // The whole text is compared, so the tabs, matchers and ports have to come through unchanged
  // along with the comment.
  EXPECT_EQ(*rewritten,
            "{\n\t# localhost:46000 in a comment stays\n}\n:8080 {\n"
            "\t\treverse_proxy @auth ze-auth:46000\n"
            "\t\treverse_proxy @peer ze-peer:46001 ze-auth:46000\n}");
}

TEST(ExportPeerAddresses, AnUpstreamOnAPortOfNoServiceIsAnError) {
  // The services hold 46000 and 46001, so 47000 has no name to be rewritten to. Left alone, it
  // would point at the proxy's own container.
  auto rewritten = caddyfileForServiceNames(twoServices({}, "\t\treverse_proxy @x localhost:47000\n"));
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error().message(), "bin/Caddyfile: reverse_proxy to localhost:47000 matches no service's port");
}

TEST(ExportPeerAddresses, WarnsOfEachAddressOfAnotherServiceInAConfig) {
  struct Case {
    std::string Config;
    std::vector<std::string> Warnings;
  };
  const std::string peerWarning =
      R"(auth.json: "http://localhost:46001" is service peer; on compose and kubernetes use http://ze-peer:46001)";
  // The quoted part of a warning is the whole JSON text, not just the address found in it, and the
  // suggestion is that same text with one address replaced. Two addresses in one text therefore
  // give two warnings that differ only in their suggestion.
  const Case cases[] = {
      {R"({"port": 46000, "peer": "http://localhost:46001"})", {peerWarning}},
      {R"({"port": 46000, "list": [{"deep": "127.0.0.1:46001"}]})",
       {R"(auth.json: "127.0.0.1:46001" is service peer; on compose and kubernetes use ze-peer:46001)"}},
      // each occurrence in one text, the others left in the suggestion
      {R"({"port": 46000, "both": "localhost:46001,localhost:46001"})",
       {R"(auth.json: "localhost:46001,localhost:46001" is service peer; on compose and kubernetes use ze-peer:46001,localhost:46001)",
        R"(auth.json: "localhost:46001,localhost:46001" is service peer; on compose and kubernetes use localhost:46001,ze-peer:46001)"}},
      {R"({"port": 46000, "self": "http://localhost:46000"})", {}},     // its own port
      {R"({"port": 46000, "db": "localhost:5432"})", {}},               // no service's port
      {R"({"port": 46000, "longer": "localhost:460011"})", {}},         // another number
      {R"({"port": 46000, "other": "http://mylocalhost:46001"})", {}},  // another host
      {R"({"port": 46000, "localhost:46001": "a key, not a text"})", {}},
  };
  // Comparing whole vectors checks the number and order of the warnings too; an empty list means
  // that none may appear.
  for (const Case& c : cases) EXPECT_EQ(peerWarnings(twoServices(c.Config)), c.Warnings) << c.Config;
}

}  // namespace
}  // namespace ze::exporter

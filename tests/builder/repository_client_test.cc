#include "builder/repository_client.h"

#include "builder/repository.h"
#include "fixtures/forge/forge_server.h"
#include "support/scoped_state.h"
#include "support/temp_folder.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ze::builder {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ze::testing::ForgeCertificate;
using ze::testing::ForgeCertificates;
using ze::testing::ForgeServer;
using ze::testing::ScopedEnvVar;
using ze::testing::TempFolder;

// An element the way forges send them, with keys the client ignores and
// text that trips naive JSON splitting.
std::string forgeElement(int id, const std::string& name) {
  // Doubled braces come out of fmt::format as single ones. The clone_url pattern has to stay in
  // step with expectedRecords, which builds the same address on its own.
  return fmt::format(
      R"({{"id":{0},"name":"{1}","full_name":"core/{1}","owner":{{"login":"core","id":1}},)"
      R"("description":"service {1}, [beta]","private":false,"clone_url":"https://forge.example/core/{1}.git"}})",
      id, name);
}

// Ids count from 1, and the separator holds a line break and spaces, so whoever cuts the list into
// pages has to cope with whitespace between elements. No names give "[]".
std::string forgeArray(const std::vector<std::string>& names) {
  std::string json = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) json += ",\n  ";
    json += forgeElement(static_cast<int>(i) + 1, names[i]);
  }
  return json + "]";
}

// The value of "name=value" in a tab-separated request-log line.
std::string logField(const std::string& line, const std::string& name) {
  // The leading tab makes the name match whole: "encoding" does not find "accept-encoding=", and
  // the request target, which has no tab before it, is never taken for a field.
  std::size_t start = line.find("\t" + name + "=");
  // A missing field yields a readable marker, so the assertion that uses it fails with the field's
  // name instead of substr throwing on a bad position.
  if (start == std::string::npos) return "<no " + name + ">";
  // The 2 skips the tab and the equals sign: for "scheme" found at 20, the value starts at 20 + 6
  // + 2 = 28. For the last field the second find returns npos, and substr cuts the huge count down
  // to the end of the line.
  start += name.size() + 2;
  return line.substr(start, line.find('\t', start) - start);
}

using Records = std::vector<std::pair<std::string, std::string>>;

// Turns repositories into pairs of strings, which compare with == and which gtest can print when
// they differ.
Records recordsOf(const std::vector<Repository>& repos) {
  Records records;
  for (const Repository& r : repos) records.emplace_back(r.Name, r.CloneURL);
  return records;
}

// Gives what a listing made by forgeArray from the same names must decode to, in the same order.
Records expectedRecords(const std::vector<std::string>& names) {
  Records records;
  for (const std::string& n : names) records.emplace_back(n, "https://forge.example/core/" + n + ".git");
  return records;
}

// Tests rely on these sizes. Three names at one per page make three pages; five names make pages
// of 2, 2 and 1 at two per page, and one exactly full page at five.
const std::vector<std::string> threeNames = {"ze-auth", "ze-billing", "ze-web"};
const std::vector<std::string> fiveNames = {"ze-a", "ze-b", "ze-c", "ze-d", "ze-e"};

class RepositoryClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, while TearDown still runs.
  void SetUp() override {
    ASSERT_EQ(ze::testing::sharedCertificates().Error, "");
    // Trust the test authority only, and keep any proxy of the machine out.
    setEnv("SSL_CERT_FILE", certs_.caFile().c_str());
    setEnv("SSL_CERT_DIR", nullptr);
    // HTTP_PROXY in capitals is not in the list because libcurl reads only the lower-case form of
    // that one.
    for (const char* proxy :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      setEnv(proxy, nullptr);
  }

  // Also runs after tests that have already stopped the forge, so a second stop() must report no
  // error either.
  void TearDown() override {
    EXPECT_EQ(forge_.stop(), "");
    env_.clear();
  }

  // The guard goes into env_, so the setting outlasts this call and holds for the rest of the
  // test. A null value is passed on as nullopt, for a variable that is to be unset. The text is
  // copied into a string here, which lets callers pass c_str() of a temporary.
  void setEnv(const char* name, const char* value) {
    env_.push_back(std::make_unique<ScopedEnvVar>(name, value ? std::optional<std::string>(value) : std::nullopt));
  }

  // Takes the whole listing as JSON text; flags such as --page-size make the forge serve it in
  // parts. Callers assert on the returned text, since without a running forge the client's failure
  // would say nothing about the client.
  std::string startForge(std::string_view repos, const std::vector<std::string>& flags = {},
                         ForgeCertificate certificate = ForgeCertificate::matchingHost) {
    return forge_.start(certs_, workDir_.path(), repos, flags, certificate);
  }

  // The address of the first request. The client's "Get" errors name this one even when the
  // failure comes after redirects.
  std::string listingURL() const { return "https://" + forge_.server() + "/api/v1/users/core/repos"; }

  // The request targets test_forge saw; complete only once it has stopped.
  std::vector<std::string> stopAndListTargets() {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    EXPECT_EQ(forge_.stop(), "");
    std::vector<std::string> targets;
    // A log line starts with method and target, and the first tab ends them, so an entry reads
    // "GET /api/v1/users/core/repos".
    for (const std::string& line : forge_.requests()) targets.push_back(line.substr(0, line.find('\t')));
    return targets;
  }

  // Bound while the fixture is constructed, which is before SetUp checks whether making the
  // certificates failed.
  const ForgeCertificates& certs_ = ze::testing::sharedCertificates().Files;
  TempFolder workDir_;
  // Declared after workDir_ and so destroyed before it: the folder the forge was started with
  // outlives the forge object.
  ForgeServer forge_;
  std::vector<std::unique_ptr<ScopedEnvVar>> env_;
};

TEST_F(RepositoryClientTest, OnePageGivesTheRecordsInOrderWithOneCompressedRequest) {
  ASSERT_EQ(startForge(forgeArray(threeNames)), "");
  auto repos = getRepositories(forge_.server(), "core");
  ASSERT_TRUE(repos) << repos.error().message();
  EXPECT_EQ(recordsOf(*repos), expectedRecords(threeNames));

  EXPECT_EQ(forge_.stop(), "");
  std::vector<std::string> requests = forge_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The tab in the prefix marks the end of the target, so a first request with a query such as
  // "?page=1" would fail here.
  EXPECT_THAT(requests[0], StartsWith("GET /api/v1/users/core/repos\t"));
  EXPECT_EQ(logField(requests[0], "user-agent"), "ze-local/" ZE_LOCAL_VERSION);
  EXPECT_THAT(logField(requests[0], "accept-encoding"), HasSubstr("gzip"));
  // The forge compressed the answer, and it still decoded.
  EXPECT_THAT(logField(requests[0], "content-encoding"), ::testing::AnyOf("gzip", "br", "deflate", "zstd"));
}

// Sends each body through the client and also straight to decodeRepositories, so that the client
// neither softens nor rewords what the decoder says.
TEST_F(RepositoryClientTest, BodiesAreDecodedAsTheDecoderDecodesThem) {
  struct Case {
    std::string Body;
    std::optional<Records> Expected;  // nothing: the decoder's error
  };
  const Case cases[] = {
      {"[]", Records{}},
      {"null", Records{}},
      {R"([{"name":"ze-x","clone_url":"u"}, null])", Records{{"ze-x", "u"}, {"", ""}}},
      {R"({"name":"ze-x","clone_url":"u"})", std::nullopt},
      {R"([{"name":42,"clone_url":"u"}])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    ASSERT_EQ(startForge(c.Body), "");
    auto repos = getRepositories(forge_.server(), "core");
    auto direct = decodeRepositories(c.Body);
    // The decoder is checked against the table first. A change in the decoder then shows up here,
    // and a failure on the next line points at the client.
    ASSERT_EQ(direct.has_value(), c.Expected.has_value());
    ASSERT_EQ(repos.has_value(), c.Expected.has_value()) << (repos ? "" : repos.error().message());
    if (repos) {
      EXPECT_EQ(recordsOf(*repos), *c.Expected);
    } else {
      EXPECT_EQ(repos.error().message(), direct.error().message());
    }
    EXPECT_EQ(forge_.stop(), "");
  }
}

TEST_F(RepositoryClientTest, AnyStatusButOkFailsWithCodeAndReason) {
  struct Case {
    std::vector<std::string> Flags;
    std::string User;
    std::string Error;
  };
  // 203 and 204 are successes in HTTP terms and still fail, since 200 alone counts. In the last
  // two cases the forge serves a different user from the one asked for, once by the request and
  // once by the flag.
  const Case cases[] = {
      {{"--status", "203"}, "core", "failed to retrieve repositories: 203 Non-Authoritative Information"},
      {{"--status", "204"}, "core", "failed to retrieve repositories: 204 No Content"},
      {{"--status", "404"}, "core", "failed to retrieve repositories: 404 Not Found"},
      {{"--status", "500"}, "core", "failed to retrieve repositories: 500 Internal Server Error"},
      // The status of the last answer counts, not that of a redirect.
      {{"--status", "203", "--redirects", "2"},
       "core",
       "failed to retrieve repositories: 203 Non-Authoritative Information"},
      {{}, "nobody", "failed to retrieve repositories: 404 Not Found"},
      {{"--user", "other"}, "core", "failed to retrieve repositories: 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.Flags, " "), c.User));
    ASSERT_EQ(startForge(forgeArray(threeNames), c.Flags), "");
    auto repos = getRepositories(forge_.server(), c.User);
    ASSERT_FALSE(repos);
    EXPECT_EQ(repos.error().message(), c.Error);
    EXPECT_EQ(forge_.stop(), "");
  }
}

TEST_F(RepositoryClientTest, FollowsTenRedirectsAndNoMore) {
  ASSERT_EQ(startForge(forgeArray(threeNames), {"--redirects", "10"}), "");
  auto repos = getRepositories(forge_.server(), "core");
  ASSERT_TRUE(repos) << repos.error().message();
  EXPECT_EQ(recordsOf(*repos), expectedRecords(threeNames));
  // Ten redirects and the final answer make 11 requests. This also stops the forge, so that the
  // loop below can start it anew.
  EXPECT_EQ(stopAndListTargets().size(), 11u);

  // 11 is the first count past the limit; 1000000 shows that the client stops at the limit instead
  // of following the chain to its end.
  for (const char* redirects : {"11", "1000000"}) {
    SCOPED_TRACE(redirects);
    ASSERT_EQ(startForge(forgeArray(threeNames), {"--redirects", redirects}), "");
    repos = getRepositories(forge_.server(), "core");
    ASSERT_FALSE(repos);
    EXPECT_EQ(repos.error().message(), fmt::format("Get \"{}\": stopped after 10 redirects", listingURL()));
    EXPECT_EQ(forge_.stop(), "");
  }
}

TEST_F(RepositoryClientTest, FollowsNextLinksOnTheSameServerInOrder) {
  struct Case {
    std::vector<std::string> Flags;
    std::vector<std::string> Targets;
  };
  const std::string listing = "GET /api/v1/users/core/repos";
  // Five names at two per page take three requests, and the first carries no page number. With one
  // redirect there are four: the original address, then pages 1 to 3 below /hop1, because "next"
  // is resolved against the address that answered.
  const Case cases[] = {
      {{"--page-size", "2"}, {listing, listing + "?page=2", listing + "?page=3"}},
      {{"--page-size", "2", "--next-link", "absolute"}, {listing, listing + "?page=2", listing + "?page=3"}},
      // Relative links resolve against where the redirects ended.
      {{"--page-size", "2", "--redirects", "1"},
       {listing, "GET /hop1/api/v1/users/core/repos?page=1", "GET /hop1/api/v1/users/core/repos?page=2",
        "GET /hop1/api/v1/users/core/repos?page=3"}},
      // Exactly full pages: the last one links nowhere.
      {{"--page-size", "5"}, {listing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.Flags, " ")));
    ASSERT_EQ(startForge(forgeArray(fiveNames), c.Flags), "");
    auto repos = getRepositories(forge_.server(), "core");
    ASSERT_TRUE(repos) << repos.error().message();
    EXPECT_EQ(recordsOf(*repos), expectedRecords(fiveNames));
    // Compares order and count as well, so a page fetched twice or one request past the last page
    // fails the test.
    EXPECT_EQ(stopAndListTargets(), c.Targets);
  }
}

// A next page elsewhere is no page of this listing, and stopping there would
// cut the list short without a word: the whole listing fails, naming both.
TEST_F(RepositoryClientTest, ANextLinkToAnotherOriginFailsNamingBoth) {
  ASSERT_EQ(startForge(forgeArray(fiveNames), {"--page-size", "2", "--next-link", "foreign"}), "");
  auto repos = getRepositories(forge_.server(), "core");
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().message(),
            fmt::format("failed to retrieve repositories: next page \"https://localhost:{0}/api/v1/users/core/"
                        "repos?page=2\" is on https://localhost:{0}, not on https://127.0.0.1:{0}",
                        forge_.port()));
  // The single request is the first page; the link was refused without being fetched.
  EXPECT_EQ(stopAndListTargets().size(), 1u);
}

// All pages of a listing share one client: a forge that keeps the
// connection open gets one TLS handshake for them all, and one that closes
// it after every answer still gives every page, each over a new connection.
TEST_F(RepositoryClientTest, PagesShareOneConnectionWhileTheForgeKeepsItOpen) {
  struct Case {
    std::vector<std::string> Flags;
    std::size_t Handshakes;
  };
  // Three names at one per page are three answers. Kept open, one handshake serves them and any
  // redirects before them; closed after each answer, it takes 3, or 4 with one redirect in front.
  const Case cases[] = {
      {{"--page-size", "1"}, 1},
      {{"--page-size", "1", "--redirects", "2"}, 1},
      {{"--page-size", "1", "--close-connections"}, 3},
      // The redirect and the first page are two answers; the later pages
      // resolve against where the redirect ended.
      {{"--page-size", "1", "--close-connections", "--redirects", "1"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.Flags, " ")));
    ASSERT_EQ(startForge(forgeArray(threeNames), c.Flags), "");
    auto repos = getRepositories(forge_.server(), "core");
    ASSERT_TRUE(repos) << repos.error().message();
    EXPECT_EQ(recordsOf(*repos), expectedRecords(threeNames));
    EXPECT_EQ(forge_.stop(), "");
    EXPECT_EQ(forge_.handshakes(), c.Handshakes);
  }
}

// The username goes into the path as it is: dot segments are not collapsed
// into another account's listing.
TEST_F(RepositoryClientTest, SendsTheUsernameAsItIsDotSegmentsIncluded) {
  // The forge serves "admin" here. If the client collapsed "core/../admin" to "admin", the request
  // would match that account and succeed, so the 404 and the logged target both show the path was
  // left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"core/../admin", "GET /api/v1/users/core/../admin/repos"},
      {"./admin", "GET /api/v1/users/./admin/repos"},
  };
  for (const auto& [username, target] : cases) {
    SCOPED_TRACE(username);
    ASSERT_EQ(startForge(forgeArray(threeNames), {"--user", "admin"}), "");
    auto repos = getRepositories(forge_.server(), username);
    ASSERT_FALSE(repos);
    EXPECT_EQ(repos.error().message(), "failed to retrieve repositories: 404 Not Found");
    EXPECT_THAT(stopAndListTargets(), ::testing::ElementsAre(target));
  }
}

// A redirect to plain http is refused before anything is sent there.
TEST_F(RepositoryClientTest, FollowsRedirectsToHttpsOnly) {
  ASSERT_EQ(startForge(forgeArray(threeNames), {"--redirect-to-plain"}), "");
  const int plainPort = forge_.plainPort();
  // A plain port must really be open, or the redirect could fail merely because nobody listens
  // there.
  ASSERT_NE(plainPort, 0);
  auto repos = getRepositories(forge_.server(), "core");
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().message(),
            fmt::format("Get \"{}\": redirect to \"http://127.0.0.1:{}/api/v1/users/core/repos?page=1\" refused: only "
                        "https is followed",
                        listingURL(), plainPort));
  EXPECT_EQ(forge_.stop(), "");
  std::vector<std::string> requests = forge_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(logField(requests[0], "scheme"), "https");
}

// A page's body is bounded once decoded: a small gzip answer that decodes
// past the bound fails the listing; one that decodes to the bound is read.
TEST_F(RepositoryClientTest, BoundsTheDecodedBodyOfAPage) {
  // The flag takes the decoded size, and the two runs differ by one byte: maxPageBytes + 1 is
  // refused and maxPageBytes itself is accepted, so the bound is inclusive.
  ASSERT_EQ(startForge("[]", {"--gzip-bomb", std::to_string(maxPageBytes + 1)}), "");
  auto repos = getRepositories(forge_.server(), "core");
  ASSERT_FALSE(repos);
  // The size is spelled out in this text, so a change of maxPageBytes has to be carried over to
  // it.
  EXPECT_EQ(repos.error().message(), fmt::format("Get \"{}\": the answer is larger than 256 MiB", listingURL()));
  EXPECT_EQ(forge_.stop(), "");

  ASSERT_EQ(startForge("[]", {"--gzip-bomb", std::to_string(maxPageBytes)}), "");
  repos = getRepositories(forge_.server(), "core");
  ASSERT_TRUE(repos) << repos.error().message();
  EXPECT_TRUE(repos->empty());
}

// No overall deadline, but a forge that sends nothing for the low-speed
// time fails the listing with libcurl's reason.
TEST_F(RepositoryClientTest, GivesUpOnAForgeThatSendsNothingForTheLowSpeedTime) {
  ASSERT_EQ(startForge(forgeArray(threeNames), {"--never-answer"}), "");
  // One second keeps the test short. The same number comes back at the end of the expected
  // message, so the two change together.
  auto repos = getRepositories(forge_.server(), "core", {.LowSpeedTime = std::chrono::seconds(1)});
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().message(),
            fmt::format("Get \"{}\": operation too slow. Less than 1 bytes/sec transferred the last 1 seconds",
                        listingURL()));
}

TEST_F(RepositoryClientTest, EveryPageMustSucceedAndDecode) {
  // Page 1 answers normally and only page 2 gives 500. The records already read are not handed out
  // as a partial result.
  ASSERT_EQ(startForge(forgeArray(fiveNames), {"--page-size", "2", "--status", "500", "--status-page", "2"}), "");
  auto repos = getRepositories(forge_.server(), "core");
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().message(), "failed to retrieve repositories: 500 Internal Server Error");
  EXPECT_EQ(forge_.stop(), "");

  // At two per page the third element stands alone on page 2, which the client then reads as
  // [{"name": 7}].
  std::string badSecondPage = "[" + forgeElement(1, "ze-a") + "," + forgeElement(2, "ze-b") + R"(, {"name": 7}])";
  ASSERT_EQ(startForge(badSecondPage, {"--page-size", "2"}), "");
  repos = getRepositories(forge_.server(), "core");
  ASSERT_FALSE(repos);
  // The expected error is that of page 2 decoded by itself, so element numbers and offsets count
  // within a page: the bad record is element 0 at offset 10, not element 2 of the listing.
  auto direct = decodeRepositories(R"([{"name": 7}])");
  ASSERT_FALSE(direct);
  EXPECT_EQ(repos.error().message(), direct.error().message());
}

TEST_F(RepositoryClientTest, TrustsTheAuthoritiesNamedByTheEnvironment) {
  ASSERT_EQ(startForge(forgeArray(threeNames)), "");

  // Without the variables only the system's store counts, which does not
  // hold the test authority.
  setEnv("SSL_CERT_FILE", nullptr);
  auto repos = getRepositories(forge_.server(), "core");
  ASSERT_FALSE(repos);
  // Only the start and one phrase are compared, because the rest of the text comes from the TLS
  // library.
  EXPECT_THAT(repos.error().message(), StartsWith(fmt::format("Get \"{}\": ", listingURL())));
  EXPECT_THAT(repos.error().message(), HasSubstr("certificate problem"));

  setEnv("SSL_CERT_DIR", certs_.caDir().c_str());
  // The same forge is still running and only the environment has changed, so the variables must be
  // read on each call and not once per process.
  repos = getRepositories(forge_.server(), "core");
  ASSERT_TRUE(repos) << repos.error().message();
  EXPECT_EQ(recordsOf(*repos), expectedRecords(threeNames));
}

TEST_F(RepositoryClientTest, RejectsACertificateForAnotherHost) {
  ASSERT_EQ(startForge(forgeArray(threeNames), {}, ForgeCertificate::wrongHost), "");
  auto repos = getRepositories(forge_.server(), "core");
  ASSERT_FALSE(repos);
  EXPECT_THAT(repos.error().message(), StartsWith(fmt::format("Get \"{}\": ", listingURL())));
  EXPECT_THAT(repos.error().message(), HasSubstr("'127.0.0.1'"));
  // The check fails during the TLS handshake, before any HTTP request is sent, so the forge logs
  // none.
  EXPECT_EQ(stopAndListTargets().size(), 0u);
}

TEST_F(RepositoryClientTest, TakesTheProxyFromTheEnvironment) {
  // A port nobody listens on any more stands in for a dead proxy.
  ASSERT_EQ(startForge("[]"), "");
  int deadPort = forge_.port();
  EXPECT_EQ(forge_.stop(), "");
  ASSERT_EQ(startForge(forgeArray(threeNames)), "");
  setEnv("https_proxy", fmt::format("http://127.0.0.1:{}", deadPort).c_str());

  auto repos = getRepositories(forge_.server(), "core");
  ASSERT_FALSE(repos);
  EXPECT_THAT(repos.error().message(), StartsWith(fmt::format("Get \"{}\": ", listingURL())));
  // The port in the message is the proxy's and not the forge's, which shows that the client
  // dialled the proxy.
  EXPECT_THAT(repos.error().message(), HasSubstr(fmt::format("port {}", deadPort)));

  // https_proxy stays set to the dead port, so success now means that the exemption wins over it.
  setEnv("no_proxy", "127.0.0.1");
  repos = getRepositories(forge_.server(), "core");
  ASSERT_TRUE(repos) << repos.error().message();
  EXPECT_EQ(recordsOf(*repos), expectedRecords(threeNames));
}

TEST_F(RepositoryClientTest, ReportsTransportAndAddressFailures) {
  ASSERT_EQ(startForge("[]"), "");
  // Address and port are taken while the forge runs; the call below then meets a port that was
  // just given up.
  std::string server = forge_.server();
  int port = forge_.port();
  EXPECT_EQ(forge_.stop(), "");
  auto repos = getRepositories(server, "core");
  ASSERT_FALSE(repos);
  EXPECT_THAT(repos.error().message(),
              StartsWith(fmt::format(
                  "Get \"https://{}/api/v1/users/core/repos\": failed to connect to 127.0.0.1 port {}", server, port)));

  // A space in the host, no host at all and a port above 65535. These are rejected while the URL
  // is parsed, hence "parse" where transport failures say "Get", and no forge needs to run for
  // them.
  const std::pair<std::string, std::string> malformed[] = {
      {"bad host", "parse \"https://bad host/api/v1/users/core/repos\": bad hostname"},
      {"", "parse \"https:///api/v1/users/core/repos\": no host in URL"},
      {"127.0.0.1:99999",
       "parse \"https://127.0.0.1:99999/api/v1/users/core/repos\": port number was not a decimal "
       "number between 0 and 65535"},
  };
  for (const auto& [badServer, error] : malformed) {
    repos = getRepositories(badServer, "core");
    ASSERT_FALSE(repos) << badServer;
    EXPECT_EQ(repos.error().message(), error);
  }
}

}  // namespace
}  // namespace ze::builder

#include "builder/repository_client.h"

#include "builder/forge_access.h"
#include "net/http_status.h"
#include "net/https_get.h"
#include "net/link_header.h"
#include "net/url.h"

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace ze::builder {
namespace {

// A forge that links more pages than this is broken; failing beats both
// looping for ever and cutting the list short without a word.
constexpr int maxPages = 1000;
// Some forges refuse requests that do not name their client.
constexpr std::string_view userAgent = "ze-local/" ZE_LOCAL_VERSION;

Result<net::HttpsClient> openClient(const ListingOptions& options) {
  net::HttpsOptions https{
      .LowSpeedTime = options.LowSpeedTime, .MaxBodyBytes = maxPageBytes, .UserAgent = std::string(userAgent)};
  // The one header of our own: the token, for a private forge. It goes only
  // with the pages on the forge's origin (see getRepositories).
  if (!options.Token.empty()) https.Header = "Authorization: token " + options.Token;
  return net::HttpsClient::open(std::move(https));
}

// The address of the page after `answer`, or nothing when there is none.
// The forge pages its own listing: a link to another scheme, host or port
// is no page of it, and following it or stopping there would both be wrong.
Result<std::optional<std::string>> followingPage(const net::HttpsAnswer& answer) {
  if (answer.Link.empty()) return std::nullopt;
  std::optional<std::string> target = net::nextLink(answer.Link);
  if (!target) return std::nullopt;
  // An empty or fragment-only reference names this very page (libcurl would
  // resolve it to the folder above); the repeat check catches it.
  if (target->empty() || target->front() == '#') return answer.URL;
  ZE_TRY_ASSIGN(net::Url current, net::Url::parse(answer.URL));
  Result<net::Url> next = current.resolve(*target);
  if (!next)
    return fail(fmt::format("failed to retrieve repositories: next page \"{}\": {}", *target, next.error().message()));
  std::string nextOrigin = next->origin();
  std::string currentOrigin = current.origin();
  std::string nextURL = next->text();
  if (nextOrigin != currentOrigin)
    return fail(fmt::format("failed to retrieve repositories: next page \"{}\" is on {}, not on {}", nextURL,
                            nextOrigin, currentOrigin));
  return nextURL;
}

// The same address written the same way, so repeats are recognised.
std::string canonical(const std::string& url) {
  Result<net::Url> parsed = net::Url::parse(url);
  if (!parsed) return url;
  std::string text = parsed->text();
  return text.empty() ? url : text;
}

}  // namespace

Result<std::vector<Repository>> getRepositories(const std::string& server, const std::string& username,
                                                const ListingOptions& options) {
  std::string url = fmt::format("https://{}/api/v1/users/{}/repos", server, username);
  // A malformed address is reported as such before any handle is made.
  ZE_TRY(net::Url::parse(url));
  Result<net::HttpsClient> client = openClient(options);
  if (!client) return fail(Error::wrap(client.error(), "Get \"{}\": {}", url));
  std::vector<Repository> repos;
  std::set<std::string> fetched;
  for (int page = 1;; ++page) {
    // The token goes to the forge's own origin only, not to a page of
    // another one where a redirect took the listing.
    ZE_TRY_ASSIGN(net::HttpsAnswer answer, client->get(url, onForgeOrigin(url, server)));
    if (answer.Code != 200)
      return fail(
          fmt::format("failed to retrieve repositories: {}", net::statusText(answer.Code, answer.ReasonPhrase)));
    ZE_TRY_ASSIGN(std::vector<Repository> decoded, decodeRepositories(answer.Body));
    if (repos.empty()) {
      repos = std::move(decoded);
    } else {
      repos.insert(repos.end(), std::make_move_iterator(decoded.begin()), std::make_move_iterator(decoded.end()));
    }

    ZE_TRY_ASSIGN(std::optional<std::string> next, followingPage(answer));
    if (!next) return repos;
    fetched.insert(canonical(url));
    fetched.insert(canonical(answer.URL));
    if (fetched.contains(canonical(*next)))
      return fail(fmt::format(R"(failed to retrieve repositories: page "{}" links back to "{}")", answer.URL, *next));
    if (page == maxPages)
      return fail(fmt::format("failed to retrieve repositories: more than {} pages of answers", maxPages));
    url = std::move(*next);
  }
}

}  // namespace ze::builder

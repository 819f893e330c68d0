// Listing the repositories one account owns on the source forge, over HTTPS
// (net/https_get.h: the certificate verified, the authorities and the proxy
// from the environment).
//
// A forge that pages its answer says so with a Link header; the pages it
// links to on the same scheme, host and port are fetched too, so no
// repository is silently left out, and a link to another origin is an error.
// Every page of one listing goes through one client, so the pages after the
// first reuse its connection, TLS session and loaded authorities.
//
// The forge is outside input: redirects are followed to https only, each
// page's body is bounded once decoded, and a forge that stops sending fails
// the listing after a while instead of holding it for ever.
#pragma once

#include "builder/repository.h"
#include "os/error.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace ze::builder {

// A transfer that moves less than a byte a second for this long fails.
inline constexpr std::chrono::seconds defaultLowSpeedTime{60};
// The most a page's body may hold once decoded (a small gzip answer can
// decode to gigabytes).
inline constexpr std::size_t maxPageBytes = std::size_t{256} << 20;

struct ListingOptions {
  std::chrono::seconds LowSpeedTime = defaultLowSpeedTime;
  // An access token for a private forge; empty for none.
  std::string Token = {};
};

// GET https://<server>/api/v1/users/<username>/repos, both inserted as they
// are (dot segments included). The records come in the order of the answer,
// page after page. Any answer other than 200, or one that does not decode,
// fails the whole call: "failed to retrieve repositories: 404 Not Found".
//
// A non-empty `options.Token` goes out as "Authorization: token TOKEN" on
// the requests to https://<server> itself, and on no other: not on a page
// of another origin (where a redirect took the listing), and not after a
// redirect there (libcurl drops the header when a redirect leaves the host,
// port or scheme).
Result<std::vector<Repository>> getRepositories(const std::string& server, const std::string& username,
                                                const ListingOptions& options = {});

}  // namespace ze::builder

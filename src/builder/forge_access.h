// How the tool reaches a private forge: the `server` setting as a host, the
// origin the token belongs to, the token itself read from a file kept to its
// owner, and the environment that hands the token to git. The token goes
// only to that origin and never into argv, a printed line or a file.
#pragma once

#include "os/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace ze::builder {

// The host (and port) in a `server` setting: "forge.example.com",
// "https://forge.example.com:3443" and "forge.example.com/" all name one
// host. Any scheme but https is refused, as is a path after the host.
// Credentials written before the host ("user:password@forge") are kept in
// front of it, for the listing's address; a user name alone is refused.
Result<std::string> serverHost(std::string_view server);

// `authority` without the credentials in front of its host, if any.
std::string_view withoutCredentials(std::string_view authority);

// Whether `url` is an https address on `host` (the same host, case aside,
// and the same port, 443 when none is written); credentials in either do
// not count.
bool onForgeOrigin(std::string_view url, std::string_view host);

// The environment entries that make git send the token to `host` alone:
// http.https://HOST/.extraHeader through GIT_CONFIG_COUNT, added after any
// entries the user's environment already gives that way.
std::vector<std::string> gitTokenEnvironment(std::string_view host, const std::string& token);

// The token in `path`, its surrounding blanks and line ends removed. The file
// must be a regular file that no one but its owner may read or write.
Result<std::string> readTokenFile(const std::string& path);

// A token usable in a header: not empty, no control characters.
Status checkToken(const std::string& token);

}  // namespace ze::builder

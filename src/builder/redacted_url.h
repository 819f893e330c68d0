// Clone URLs and the forge's address may carry credentials
// (https://user:TOKEN@host/..., or https://TOKEN@host/... with the token as
// the user). Git and the listing client get them as they are; the console
// only ever sees them masked.
#pragma once

#include <string>
#include <string_view>

namespace ze::builder {

// `text` with the user information of every URL in it (what stands between
// "scheme://" and the host's "@") replaced by ***: a token may be written as
// the user name as well as the password, so none of it is shown.
std::string redactCredentials(std::string_view text);

// A `server` setting as messages show it: whatever stands before the host's
// "@" ("user:password@", "TOKEN@"), after a scheme or without one, replaced
// by ***. A server has no path, so its last "@" ends the credentials, even
// past a "/" typed into a password.
std::string redactedServer(std::string_view server);

}  // namespace ze::builder

// Clone URLs and the forge's address may carry credentials
// (https://user:TOKEN@host/...). Git and the listing client get them as
// they are; the console only ever sees them masked.
#pragma once

#include <string>
#include <string_view>

namespace ze::builder {

// `text` with the password of every URL in it ("scheme://user:password@")
// replaced by ***. The user name stays, as the part that says whose
// credentials were used.
std::string redactPasswords(std::string_view text);

}  // namespace ze::builder

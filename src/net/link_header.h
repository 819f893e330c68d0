// Reading the Link header (RFC 8288) of a paged answer, to find the page
// that follows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ze::net {

// The target of the first link whose relation types include "next" (compared
// ignoring case), exactly as written between its angle brackets, so a
// relative reference still has to be resolved against the page's address.
// Only the first "rel" parameter of a link counts. A malformed link is
// skipped rather than spoiling the ones after it.
std::optional<std::string> nextLink(std::string_view linkHeaderValue);

}  // namespace ze::net

// Names in bin/ that belong to the tool's own outputs. The module recipe
// moves a repository's executable to bin/Name, so a repository named like
// one of them could put a link or a file where the tool (or another
// repository's build) writes next.
#pragma once

#include <string_view>

namespace ze::builder {

// True for "Caddyfile", "web" and names ending in ".json" or ".pdf": the
// proxy file, the front end, the rewritten configs and the API documents.
bool landsOnToolOutput(std::string_view name);

}  // namespace ze::builder

// One entry of the forge's repository list, and the decoding of the list's
// JSON answer. Field names are matched the way the forge's clients have
// always matched them: exactly, or else ignoring ASCII case, the last
// matching key of an element winning.
#pragma once

#include "os/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace ze::builder {

struct Repository {
  std::string Name;      // JSON key "name"
  std::string CloneURL;  // JSON key "clone_url"
};

// Decodes a JSON array of repository objects, in the order of the array.
// null gives an empty list, a null element an empty record; other keys are
// ignored, their values checked for syntax only (1e400 is no error there). Not JSON, not an array, an element that is
// neither an object nor null, or a non-text value for "name"/"clone_url" fails the whole call.
Result<std::vector<Repository>> decodeRepositories(std::string_view body);

}  // namespace ze::builder

// The long descriptions of `export` and its targets, which help prints below
// their flags; each names every flag of its command.
#pragma once

#include <string_view>

namespace ze::cli {

extern const std::string_view exportLongDescription;
extern const std::string_view exportSystemdLongDescription;
extern const std::string_view exportComposeLongDescription;
extern const std::string_view exportKubernetesLongDescription;

}  // namespace ze::cli

// The long descriptions that help prints below each command's flags. They
// name every flag of their command; a test compares them with the flags the
// parser knows, so a flag added without a word here fails the build's tests.
#pragma once

#include <string_view>

namespace ze::cli {

extern const std::string_view rootLongDescription;
extern const std::string_view localbuildLongDescription;
extern const std::string_view localrunLongDescription;
extern const std::string_view statusLongDescription;
extern const std::string_view restartLongDescription;
extern const std::string_view stopLongDescription;
extern const std::string_view startLongDescription;
extern const std::string_view logsLongDescription;

}  // namespace ze::cli

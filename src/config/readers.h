// One reader per configuration format, each in its own file; formats.cc
// picks one by the file's extension. What each accepts is described with
// parseConfig in formats.h.
#pragma once

#include "config/formats.h"

#include <string_view>

namespace ze::config {

Result<ConfigValues> parseYaml(std::string_view text);
Result<ConfigValues> parseJson(std::string_view text);
Result<ConfigValues> parseToml(std::string_view text);
Result<ConfigValues> parseIni(std::string_view text);
Result<ConfigValues> parseProperties(std::string_view text);
Result<ConfigValues> parseDotenv(std::string_view text);
Result<ConfigValues> parseHcl(std::string_view text);

}  // namespace ze::config

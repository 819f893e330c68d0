/*
 * Maps file extensions to formats, and formats to their parse functions, through one table.
 * formatForExtension searches it by extension and parseConfig by format, so another extension for
 * a known format needs just a row.
 */
#include "config/formats.h"

#include "config/readers.h"

namespace ze::config {
namespace {

struct FormatEntry {
  std::string_view Extension;
  ConfigFormat Format;
  Result<ConfigValues> (*Read)(std::string_view text);
};

// Every extension a configuration file may have, with its format's reader.
constexpr FormatEntry formats[] = {
    {"yaml", ConfigFormat::yaml, parseYaml},
    {"yml", ConfigFormat::yaml, parseYaml},
    {"json", ConfigFormat::json, parseJson},
    {"toml", ConfigFormat::toml, parseToml},
    {"ini", ConfigFormat::ini, parseIni},
    {"properties", ConfigFormat::properties, parseProperties},
    {"props", ConfigFormat::properties, parseProperties},
    {"prop", ConfigFormat::properties, parseProperties},
    {"dotenv", ConfigFormat::dotenv, parseDotenv},
    {"env", ConfigFormat::dotenv, parseDotenv},
    {"hcl", ConfigFormat::hcl, parseHcl},
    {"tfvars", ConfigFormat::hcl, parseHcl},
};

}  // namespace

std::optional<ConfigFormat> formatForExtension(std::string_view ext) {
  for (const FormatEntry& entry : formats)
    if (entry.Extension == ext) return entry.Format;
  return std::nullopt;
}

Result<ConfigValues> parseConfig(std::string_view text, ConfigFormat format) {
  // Rows of one format name the same reader, so the first match will do: for yaml the "yml" row is
  // not reached here. A different reader in such a later row would have no effect.
  for (const FormatEntry& entry : formats)
    if (entry.Format == format) return entry.Read(text);
  return fail("unknown configuration format");
}

}  // namespace ze::config

// The configuration readers. The first byte picks the format, the rest is
// the file's text. Besides not crashing or hanging, every reader promises a
// flat map whose keys are lower-cased, and the JSON reader accepts exactly
// the documents that parse() reads as an object or null.
#include "config/formats.h"
#include "invariant.h"
#include "json/reader.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

using ze::config::ConfigFormat;
using ze::fuzz::require;

namespace {

constexpr std::array formats = {ConfigFormat::yaml,       ConfigFormat::json,   ConfigFormat::toml, ConfigFormat::ini,
                                ConfigFormat::properties, ConfigFormat::dotenv, ConfigFormat::hcl};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ConfigFormat format = formats[data[0] % formats.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto values = ze::config::parseConfig(text, format);

  if (format == ConfigFormat::json) {
    const auto document = ze::json::parse(text);
    const bool isConfig = document && (document->isObject() || document->isNull());
    require(isConfig == values.has_value(), "json::parse {} but the JSON config reader {}",
            isConfig ? "gives an object or null" : "gives no object", values ? "accepts it" : "refuses it");
  }
  if (!values) return 0;
  for (const auto& [key, value] : *values) {
    for (char c : key) require(c < 'A' || c > 'Z', "key \"{}\" is not lower-cased", key);
  }
  return 0;
}

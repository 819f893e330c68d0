#include "config/flattener.h"
#include "config/readers.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <set>

namespace ze::config {
namespace {

// Aliases let a short document name one mapping many times over, or name a
// mapping inside itself; flattening expands them, so besides the nesting
// limit it is bounded in the number of entries it visits.
constexpr size_t maxYamlEntries = 100000;

Status flattenYaml(const YAML::Node& map, Flattener& flat, size_t& entries) {
  std::set<std::string> seen;
  for (const auto& entry : map) {
    if (++entries > maxYamlEntries)
      return fail(fmt::format("the document expands to more than {} entries", maxYamlEntries));
    const YAML::Node& keyNode = entry.first;
    if (!keyNode.IsScalar())
      return fail(fmt::format("line {}: a mapping key must be a scalar", keyNode.Mark().line + 1));
    const std::string& key = keyNode.Scalar();
    if (!seen.insert(key).second)
      return fail(fmt::format("line {}: mapping key \"{}\" already defined", keyNode.Mark().line + 1, key));
    const YAML::Node& value = entry.second;
    if (value.IsMap()) {
      if (!flat.enter(key))
        return fail(fmt::format("line {}: mappings nested more than {} deep", value.Mark().line + 1, maxNesting));
      ZE_TRY(flattenYaml(value, flat, entries));
      flat.leave();
    } else if (value.IsScalar()) {
      flat.set(key, value.Scalar());
    }
  }
  return {};
}

}  // namespace

Result<ConfigValues> parseYaml(std::string_view text) {
  try {
    YAML::Node document = YAML::Load(std::string(text));
    ConfigValues values;
    if (!document.IsDefined() || document.IsNull()) return values;
    if (!document.IsMap()) return fail("the document is not a mapping");
    Flattener flat(values);
    size_t entries = 0;
    ZE_TRY(flattenYaml(document, flat, entries));
    return values;
  } catch (const YAML::Exception& e) {
    return fail(fmt::format("line {}: {}", e.mark.line + 1, e.msg));
  }
}

}  // namespace ze::config

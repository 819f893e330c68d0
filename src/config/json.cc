/*
 * Turns a JSON document into flat key and text pairs. parseJson parses the whole text first, then
 * flattenJson walks the tree and feeds a Flattener bound to the map that is returned. On a walk
 * that succeeds, each enter is paired with one leave.
 */
#include "config/flattener.h"
#include "config/readers.h"

#include "json/reader.h"
#include "json/writer.h"

#include <fmt/format.h>

#include <vector>

namespace ze::config {
namespace {

std::string numberText(double number) {
  std::string text;
  json::appendNumber(text, number);
  return text;
}

// Objects inside objects become dotted keys; arrays and nulls are left out.
// The walk keeps its own stack, so a deep document costs memory in
// proportion to its size.
Status flattenJson(const json::Object& top, Flattener& flat) {
  struct Level {
    json::Object::const_iterator Next;
    json::Object::const_iterator End;
  };
  std::vector<Level> levels = {{top.begin(), top.end()}};
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.Next == level.End) {
      levels.pop_back();
      // The top object was pushed without an enter, so popping it must not leave: {"a":{"b":1}}
      // makes one enter and one leave.
      if (!levels.empty()) flat.leave();
      continue;
    }
    // The iterator moves on before anything is pushed, because push_back below may reallocate the
    // vector and leave `level` dangling.
    const auto& [name, value] = *level.Next++;
    const auto& data = value.Data;
    if (const auto* nested = std::get_if<json::Object>(&data)) {
      if (!flat.enter(name)) return fail(fmt::format("objects nested more than {} deep", maxNesting));
      levels.push_back({nested->begin(), nested->end()});
    } else if (const auto* text = std::get_if<std::string>(&data)) {
      flat.set(name, *text);
    } else if (const auto* number = std::get_if<double>(&data)) {
      flat.set(name, numberText(*number));
    } else if (const auto* flag = std::get_if<bool>(&data)) {
      flat.set(name, *flag ? "true" : "false");
    }
  }
  return {};
}

}  // namespace

Result<ConfigValues> parseJson(std::string_view text) {
  ZE_TRY_ASSIGN(const json::Value document, json::parse(text));
  ConfigValues values;
  // A bare null counts as an empty configuration, not as an error.
  if (document.isNull()) return values;
  if (!document.isObject()) return fail("the document is not a JSON object");
  Flattener flat(values);
  ZE_TRY(flattenJson(document.asObject(), flat));
  return values;
}

}  // namespace ze::config

/*
 * Turns a TOML document into flat key and text pairs. parseToml builds the whole table, then
 * flattenToml walks it recursively, entering the Flattener for a subtable and setting the text
 * that tomlScalarText gives for a scalar. Arrays get no text there and are left out. Syntax errors
 * arrive as exceptions and leave as a failed Result.
 */
#include "config/flattener.h"
#include "config/readers.h"

#include "config/toml_include.h"

#include <fmt/format.h>

#include <sstream>

namespace ze::config {
namespace {

std::optional<std::string> tomlScalarText(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) return std::to_string(i->get());
  if (auto b = node.as_boolean()) return b->get() ? "true" : "false";
  if (auto f = node.as_floating_point()) return fmt::format("{}", f->get());
  std::ostringstream text;
  if (auto d = node.as_date()) text << d->get();
  if (auto t = node.as_time()) text << t->get();
  if (auto dt = node.as_date_time()) text << dt->get();
  // Empty text means that no type matched; an empty TOML string has already returned above, so it
  // is kept as a value.
  if (!text.str().empty()) return text.str();
  return std::nullopt;
}

Status flattenToml(const toml::table& table, Flattener& flat) {
  for (const auto& [key, node] : table) {
    if (const toml::table* nested = node.as_table()) {
      // A refused enter is also what bounds this function's recursion.
      if (!flat.enter(key.str()))
        return fail(fmt::format("line {}: tables nested more than {} deep", nested->source().begin.line, maxNesting));
      ZE_TRY(flattenToml(*nested, flat));
      flat.leave();
    } else if (auto text = tomlScalarText(node)) {
      flat.set(key.str(), std::move(*text));
    }
  }
  return {};
}

}  // namespace

Result<ConfigValues> parseToml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    ConfigValues values;
    Flattener flat(values);
    ZE_TRY(flattenToml(table, flat));
    return values;
  } catch (const toml::parse_error& e) {
    return fail(fmt::format("line {}: {}", e.source().begin.line, e.description()));
  }
}

}  // namespace ze::config

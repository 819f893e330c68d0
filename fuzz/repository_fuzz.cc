// Decoding the forge's repository list, checked against the tree parser:
// - a body parse() refuses is refused, and one that decodes parses, except
//   for a number beyond a double's range: ignored keys are checked for
//   syntax only, so such a number there is no error;
// - a decoded list has one record per element of the array (none for null);
// - where an element has a single key matching a field (ignoring case) and
//   its value is text, the record holds that text. (The tree keeps only the
//   last of two equal keys, so a null there may hide an earlier text, which
//   the record rightly keeps.)
#include "builder/repository.h"
#include "invariant.h"
#include "json/reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using ze::fuzz::require;

namespace {

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void requireField(const ze::json::Value& element, std::string_view field, const std::string& decoded,
                  std::size_t index) {
  if (!element.isObject()) {
    require(decoded.empty(), "element {} is null but \"{}\" is \"{}\"", index, field, decoded);
    return;
  }
  const ze::json::Value* only = nullptr;
  int matches = 0;
  for (const auto& [key, value] : element.asObject()) {
    if (equalIgnoringAsciiCase(key, field)) {
      only = &value;
      ++matches;
    }
  }
  if (matches == 0) require(decoded.empty(), "element {} has no \"{}\" but it is \"{}\"", index, field, decoded);
  if (matches != 1 || !only->isString()) return;
  const std::string expected = only->asString();
  require(decoded == expected, "element {}: \"{}\" is \"{}\", decoded \"{}\"", index, field, expected, decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto decoded = ze::builder::decodeRepositories(body);
  const auto parsed = ze::json::parse(body);
  if (!parsed) {
    const bool outOfRange = parsed.error().message().find("out of the range of a double") != std::string::npos;
    require(!decoded || outOfRange, "decoded a body that does not parse: {}", parsed.error().message());
    return 0;
  }
  if (!decoded) return 0;
  if (parsed->isNull()) {
    require(decoded->empty(), "null decoded to {} records", decoded->size());
    return 0;
  }
  require(parsed->isArray(), "decoded a body that is not an array");
  const ze::json::Array& elements = parsed->asArray();
  require(elements.size() == decoded->size(), "{} elements decoded to {} records", elements.size(), decoded->size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    requireField(elements[i], "name", (*decoded)[i].Name, i);
    requireField(elements[i], "clone_url", (*decoded)[i].CloneURL, i);
  }
  return 0;
}

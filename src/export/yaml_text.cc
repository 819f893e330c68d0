/*
 * Forwards each call straight to one yaml-cpp emitter and returns the object, so calls chain in
 * document order. The emitter holds the nesting state, so every begin needs its end, and in a map
 * each key needs one value after it.
 */
#include "export/yaml_text.h"

#include <fmt/format.h>

namespace ze::exporter {

YamlText::YamlText() {
  out_.SetOutputCharset(YAML::EscapeNonAscii);
  out_.SetIndent(2);
}

YamlText& YamlText::beginMap() {
  out_ << YAML::BeginMap;
  return *this;
}
YamlText& YamlText::endMap() {
  out_ << YAML::EndMap;
  return *this;
}
YamlText& YamlText::beginList() {
  out_ << YAML::BeginSeq;
  return *this;
}
YamlText& YamlText::endList() {
  out_ << YAML::EndSeq;
  return *this;
}
YamlText& YamlText::key(std::string_view name) {
  out_ << YAML::Key << std::string(name) << YAML::Value;
  return *this;
}
YamlText& YamlText::text(std::string_view value) {
  // DoubleQuoted applies to the next value only, which is why keys stay unquoted.
  out_ << YAML::DoubleQuoted << std::string(value);
  return *this;
}
YamlText& YamlText::number(int value) {
  out_ << value;
  return *this;
}
YamlText& YamlText::boolean(bool value) {
  out_ << value;
  return *this;
}
YamlText& YamlText::textList(std::string_view name, const std::vector<std::string>& values) {
  // The list is opened even when `values` is empty, so the key still gets a value.
  key(name).beginList();
  for (const std::string& value : values) text(value);
  return endList();
}

std::string YamlText::finish(std::string_view header) const { return fmt::format("{}{}\n", header, out_.c_str()); }

}  // namespace ze::exporter

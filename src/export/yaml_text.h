// YAML through yaml-cpp's emitter, in one style for every file: block
// mappings and sequences, keys as they are, every text value in double
// quotes (so "8080:8080" or "on" can never be read as a number or a
// boolean) and everything past ASCII escaped, numbers plain.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <vector>

namespace ze::exporter {

class YamlText {
 public:
  YamlText();
  YamlText& beginMap();
  YamlText& endMap();
  YamlText& beginList();
  YamlText& endList();
  YamlText& key(std::string_view name);
  YamlText& text(std::string_view value);
  YamlText& number(int value);
  YamlText& boolean(bool value);
  // key: "value" and key: number, the common cases.
  YamlText& field(std::string_view name, std::string_view value) { return key(name).text(value); }
  YamlText& field(std::string_view name, int value) { return key(name).number(value); }
  YamlText& textList(std::string_view name, const std::vector<std::string>& values);
  // The document, after `header` (comment lines, each with its "# "), with
  // a final newline.
  std::string finish(std::string_view header) const;

 private:
  YAML::Emitter out_;
};

}  // namespace ze::exporter

// Readers for the formats a configuration file may have. Each one turns a
// file's text into one flat map of settings, or says why the text is not a
// valid file of that format. Whether a file parses decides whether it counts
// as loaded at all, so the readers reject what their format rejects rather
// than making the best of it.
//
// The flat map: keys are lower-cased (settings are looked up
// case-insensitively; of two keys that differ only in case the later wins),
// nested tables and sections are joined with "." ("db.port"), and scalars are
// kept as their text. Lists and nulls are not settings of their own and are
// left out, so a lookup of such a key falls back to its default.
#pragma once

#include "os/error.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ze::config {

using ConfigValues = std::map<std::string, std::string>;

enum class ConfigFormat { yaml, json, toml, ini, properties, dotenv, hcl };

// The format of a file name's extension (without the dot), matched exactly:
// "YAML" is not "yaml".
std::optional<ConfigFormat> formatForExtension(std::string_view ext);

// YAML: the document must be a mapping, or empty (an empty file, only
// comments, or a lone null), which is an empty configuration. A document that
// is a scalar or a list is not a configuration. A key repeated within one
// mapping is an error. Only the first document of a stream is read.
//
// JSON: the text must be one JSON object (or null); an empty text is an error.
//
// TOML: tables join their keys with "."; dates and times are kept as their
// TOML text.
//
// INI: keys before the first section keep their name, others become
// "section.name". An indented line continues the previous value, and a name
// repeated within a section does the same (the reader cannot tell the two
// apart); the parts are joined with "\n".
//
// Java properties: "key=value", "key:value" or "key value"; "#" and "!"
// comment lines; a line ending in an odd number of backslashes continues on
// the next; the escapes \t \n \r \f \uXXXX, any other escaped character
// stands for itself. A broken \u escape is an error.
//
// dotenv: "KEY=VALUE" lines with an optional "export " in front; '#' comment
// lines and " #" trailing comments on unquoted values; double-quoted values
// know the escapes \n \r \t \" \\ \$, single-quoted ones are literal; either
// may span lines. A line that is neither blank, a comment nor an assignment
// is an error, as is an unclosed quote.
//
// HCL (also tfvars): attributes "key = value" with strings (including
// heredocs), numbers, true/false, null, lists and objects; blocks "name { }"
// and labelled blocks "name "label" { }", whose names and labels join the
// keys inside them ("name.label.key"); comments "#", "//" and "/* */".
Result<ConfigValues> parseConfig(std::string_view text, ConfigFormat format);

}  // namespace ze::config

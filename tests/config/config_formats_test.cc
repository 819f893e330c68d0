/*
 * Feeds small texts of each configuration format to parseConfig and compares the outcome with a
 * flat map of dotted, lower-cased keys, or with a failure. The tests per format are tables of
 * cases run by checkCases, which holds the shared rules for passing. The last test has its own
 * table and loop, because it also looks at the wording of the error. It covers input whose nesting
 * or alias expansion would otherwise grow without bound. A separate test pins which file
 * extensions select which format.
 */
#include "config/formats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ze::config {
namespace {

// One text of a format: the flat values it gives, or nullopt when it is not
// a valid file of that format.
struct Case {
  // Shown through SCOPED_TRACE with a failure, since the failing line is the same for the whole
  // table.
  std::string Name;
  std::string Text;
  // An empty map and nullopt mean different things: the first is a valid text that sets nothing,
  // the second a text that must be refused.
  std::optional<ConfigValues> Expected;
};

// Runs one table against one format. It returns void because ASSERT_TRUE needs that to leave the
// function.
void checkCases(ConfigFormat format, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto values = parseConfig(c.Text, format);
    if (!c.Expected) {
      // A text that should have failed is reported with the values it gave, and the loop goes on
      // to the next case. A refused text must also carry a message that is not empty.
      if (values)
        ADD_FAILURE() << "parsed as " << ::testing::PrintToString(*values);
      else
        EXPECT_FALSE(values.error().message().empty());
      continue;
    }
    // Guards the dereference below. A failure here leaves checkCases, so the later cases of this
    // table do not run, while a mere difference in values lets them run.
    ASSERT_TRUE(values) << values.error().message();
    EXPECT_EQ(*values, *c.Expected);
  }
}

// Lets a table row say `invalid`; it converts to an empty Expected, unlike `ConfigValues{}`, which
// is a present but empty map.
const std::nullopt_t invalid = std::nullopt;

// The lookup is exact: upper case, a leading dot or a trailing blank gives no format, so a caller
// has to pass the bare extension in lower case.
TEST(ConfigFormats, ExtensionsNameTheirFormats) {
  struct {
    const char* Ext;
    std::optional<ConfigFormat> Format;
  } cases[] = {
      {"yaml", ConfigFormat::yaml},
      {"yml", ConfigFormat::yaml},
      {"json", ConfigFormat::json},
      {"toml", ConfigFormat::toml},
      {"ini", ConfigFormat::ini},
      {"properties", ConfigFormat::properties},
      {"props", ConfigFormat::properties},
      {"prop", ConfigFormat::properties},
      {"dotenv", ConfigFormat::dotenv},
      {"env", ConfigFormat::dotenv},
      {"hcl", ConfigFormat::hcl},
      {"tfvars", ConfigFormat::hcl},
      {"YAML", std::nullopt},
      {"txt", std::nullopt},
      {"", std::nullopt},
      {".yaml", std::nullopt},
      {"yaml ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(formatForExtension(c.Ext), c.Format) << c.Ext;
}

// Documents that hold nothing (empty, only comments, a lone null) give an empty map, but a scalar
// or list at the top is an error. That is also what makes "server = 'x'" fail here: YAML reads it
// as one string. A plain null drops its key, while a quoted "null" stays as text. A repeated key
// is refused instead of the last one winning.
TEST(ConfigFormats, Yaml) {
  checkCases(
      ConfigFormat::yaml,
      {
          {"mapping", "server: https://forge.example\nusername: core\n",
           ConfigValues{{"server", "https://forge.example"}, {"username", "core"}}},
          {"keys lower-cased, nesting joined", "Server: a\nDB:\n  Port: 5432\n  host: h\n",
           ConfigValues{{"server", "a"}, {"db.port", "5432"}, {"db.host", "h"}}},
          {"quoted and block scalars", "a: 'x y'\nb: \"1\\t2\"\nc: |\n  line\n",
           ConfigValues{{"a", "x y"}, {"b", "1\t2"}, {"c", "line\n"}}},
          {"lists and nulls are left out", "list: [1, 2]\nnothing: ~\nempty:\nkept: v\n", ConfigValues{{"kept", "v"}}},
          {"quoted null is text", "a: \"null\"\n", ConfigValues{{"a", "null"}}},
          {"JSON is flow YAML", "{\"server\": \"s\", \"port\": 8080}", ConfigValues{{"server", "s"}, {"port", "8080"}}},
          {"empty text", "", ConfigValues{}},
          {"only comments", "# nothing here\n", ConfigValues{}},
          {"lone null", "null\n", ConfigValues{}},
          {"a scalar document", "hello\n", invalid},
          {"a list document", "- a\n- b\n", invalid},
          {"TOML is a scalar to YAML", "server = 'x'\n", invalid},
          {"repeated key", "a: 1\na: 2\n", invalid},
          {"repeated nested key", "db:\n  a: 1\n  a: 2\n", invalid},
          {"unclosed flow mapping", "{a: 1\n", invalid},
          {"bad indentation", "a:\n  b: 1\n c: 2\n", invalid},
          {"tab indentation", "a:\n\tb: 1\n", invalid},
      });
}

// Differs from YAML on empty text, which is an error here, while a `null` document is still an
// empty map. Numbers and booleans become text, so 0.5 gives "0.5". Leaving out an array or null
// does not touch its siblings: of the three members of `db`, only `db.port` remains.
TEST(ConfigFormats, Json) {
  checkCases(ConfigFormat::json,
             {
                 {"object", R"({"server": "s", "Port": 8080, "ratio": 0.5, "on": true})",
                  ConfigValues{{"server", "s"}, {"port", "8080"}, {"ratio", "0.5"}, {"on", "true"}}},
                 {"nested objects joined, arrays and nulls left out",
                  R"({"db": {"port": 1, "tags": ["a"], "x": null}})", ConfigValues{{"db.port", "1"}}},
                 {"null document", "null", ConfigValues{}},
                 {"empty text", "", invalid},
                 {"array document", "[1, 2]", invalid},
                 {"string document", R"("text")", invalid},
                 {"YAML is not JSON", "server: s\n", invalid},
                 {"single quotes", "{'a': 1}", invalid},
                 {"trailing comma", R"({"a": 1,})", invalid},
                 {"unclosed", R"({"a": 1)", invalid},
             });
}

// TOML itself tells `DB` and `db` apart, yet both tables end up under the prefix `db.` once the
// keys are lower-cased. A line-ending backslash swallows the line break and the blanks after it
// and must stop at the letter U+01BF, giving "x" followed by that letter. Outside strings, such
// letters are errors, not blanks to skip.
TEST(ConfigFormats, Toml) {
  checkCases(ConfigFormat::toml,
             {
                 {"keys and tables", "server = \"s\"\nPort = 8080\n[DB]\nhost = 'h'\n[db.pool]\nsize = 4\n",
                  ConfigValues{{"server", "s"}, {"port", "8080"}, {"db.host", "h"}, {"db.pool.size", "4"}}},
                 {"dotted keys, bools, floats, dates", "a.b = true\nf = 1.5\nd = 2024-01-02\n",
                  ConfigValues{{"a.b", "true"}, {"f", "1.5"}, {"d", "2024-01-02"}}},
                 {"arrays left out", "list = [1, 2]\nk = 'v'\n", ConfigValues{{"k", "v"}}},
                 {"empty", "", ConfigValues{}},
                 {"YAML is not TOML", "server: s\n", invalid},
                 {"missing value", "a =\n", invalid},
                 {"redefined key", "a = 1\na = 2\n", invalid},
                 {"unclosed table header", "[db\nx = 1\n", invalid},
                 // Characters that toml++'s own blank-character table mishandles.
                 {"a line-ending backslash before a non-ASCII letter", "a = \"\"\"x\\\n  \u01BF\"\"\"\n",
                  ConfigValues{{"a", "x\u01BF"}}},
                 {"non-ASCII text after a value", "a = true \u01BF\n", invalid},
                 {"non-ASCII text after a key", "a \u2C30 = 1\n", invalid},
                 {"non-ASCII table name", "[\u01BF]\n", invalid},
             });
}

// Keys ahead of the first header get no prefix, and both `=` and `:` separate. An indented line
// continues the value above, joined by a line break with its indentation dropped. The long line
// has 304 characters before its line end and has to be refused as a whole, not cut short or split
// in two.
TEST(ConfigFormats, Ini) {
  checkCases(ConfigFormat::ini,
             {
                 {"default section and sections", "server = s\n; comment\n# comment\n[DB]\nPort: 5432\n",
                  ConfigValues{{"server", "s"}, {"db.port", "5432"}}},
                 {"inline comment", "a = 1 ; note\n", ConfigValues{{"a", "1"}}},
                 {"continuation line", "a = one\n  two\n", ConfigValues{{"a", "one\ntwo"}}},
                 {"empty", "", ConfigValues{}},
                 {"line without a value", "server\n", invalid},
                 {"unclosed section", "[db\na = 1\n", invalid},
                 {"line too long for the reader", "a = " + std::string(300, 'x') + "\n", invalid},
             });
}

TEST(ConfigFormats, Properties) {
  checkCases(ConfigFormat::properties,
             {
                 {"separators", "a=1\nb:2\nc 3\nd = 4\ne\t:\t5\n",
                  ConfigValues{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}},
                 {"comments and blank lines", "# one\n! two\n\n   \nk=v\n", ConfigValues{{"k", "v"}}},
                 {"continuation drops the next line's indentation", "list = a, \\\n    b, \\\n    c\n",
                  ConfigValues{{"list", "a, b, c"}}},
                 {"an even number of backslashes does not continue", "a = x\\\\\nb = y\n",
                  ConfigValues{{"a", "x\\"}, {"b", "y"}}},
                 {"escapes", "tab = a\\tb\nuni = \\u00e9\nother = \\q\nkey\\ with\\=sep = v\n",
                  ConfigValues{{"tab", "a\tb"}, {"uni", "\xc3\xa9"}, {"other", "q"}, {"key with=sep", "v"}}},
                 {"key without value", "flag\n", ConfigValues{{"flag", ""}}},
                 {"CRLF line ends", "a=1\r\nb=2\r\n", ConfigValues{{"a", "1"}, {"b", "2"}}},
                 {"keys lower-cased", "Server=s\n", ConfigValues{{"server", "s"}}},
                 {"empty", "", ConfigValues{}},
                 {"broken unicode escape", "a = \\u12\n", invalid},
                 {"non-hex unicode escape", "a = \\uzzzz\n", invalid},
             });
}

// In an unquoted value `#` starts a comment only after a blank: "2 # trailing" gives "2", but
// "x#y" is kept whole. Double quotes resolve escapes; single quotes keep `\n` and `$b` as written.
// Quoted values may span lines, so an unclosed quote runs through the following assignments to the
// end of the text and fails there.
TEST(ConfigFormats, Dotenv) {
  checkCases(ConfigFormat::dotenv,
             {
                 {"assignments", "SERVER=https://s\nUSERNAME = core\n",
                  ConfigValues{{"server", "https://s"}, {"username", "core"}}},
                 {"export and comments", "# c\n\nexport A=1\nB=2 # trailing\nC=x#y\n",
                  ConfigValues{{"a", "1"}, {"b", "2"}, {"c", "x#y"}}},
                 {"quotes", "D=\"a \\\"b\\\"\\n\"\nS='a \\n $b'\nE=\n",
                  ConfigValues{{"d", "a \"b\"\n"}, {"s", "a \\n $b"}, {"e", ""}}},
                 {"quoted value across lines", "M=\"one\ntwo\"\nN=3\n", ConfigValues{{"m", "one\ntwo"}, {"n", "3"}}},
                 {"comment after a quoted value", "Q='v' # note\n", ConfigValues{{"q", "v"}}},
                 {"empty", "", ConfigValues{}},
                 {"line without =", "A=1\njust words\n", invalid},
                 {"export without assignment", "export A\n", invalid},
                 {"empty name", "=value\n", invalid},
                 {"name with a blank", "A B=1\n", invalid},
                 {"unclosed double quote", "A=\"open\nB=2\n", invalid},
                 {"unclosed single quote", "A='open\n", invalid},
                 {"text after closing quote", "A=\"x\" y\n", invalid},
             });
}

// Numbers are checked but keep their spelling: 0x1F stays "0x1F" and is not turned into 31. Block
// labels become parts of the key, as in `service.web.port`. Lists give no values, yet a malformed
// one still fails the text. Quotes inside `${...}` do not end the string, and the interpolation is
// kept unevaluated. The `<<-` heredoc allows an indented end marker but leaves the indentation of
// its body alone.
TEST(ConfigFormats, Hcl) {
  checkCases(
      ConfigFormat::hcl,
      {
          {"attributes", "server = \"s\"\nport = 8080\nratio = -1.5e3\nhex = 0x1F\non = true\n",
           ConfigValues{{"server", "s"}, {"port", "8080"}, {"ratio", "-1.5e3"}, {"hex", "0x1F"}, {"on", "true"}}},
          {"comments", "# a\n// b\n/* c\n d */ k = \"v\" // e\n", ConfigValues{{"k", "v"}}},
          {"blocks, labels and objects", "db { Port = 1 }\nservice \"web\" { port = 2 }\nobj = { a = \"x\", b = 3 }\n",
           ConfigValues{{"db.port", "1"}, {"service.web.port", "2"}, {"obj.a", "x"}, {"obj.b", "3"}}},
          {"lists checked but left out", "tags = [\"a\", 1, { x = 1 }, [true],]\nk = \"v\"\n",
           ConfigValues{{"k", "v"}}},
          {"null left out", "n = null\n", ConfigValues{}},
          {"string escapes and interpolation", R"(a = "x\ty\"" b = "${var.m["k"]}")",
           ConfigValues{{"a", "x\ty\""}, {"b", "${var.m[\"k\"]}"}}},
          {"heredoc", "doc = <<EOF\nline 1\n  line 2\nEOF\nafter = 1\n",
           ConfigValues{{"doc", "line 1\n  line 2\n"}, {"after", "1"}}},
          {"indented heredoc", "doc = <<-EOT\n  x\n  EOT\n", ConfigValues{{"doc", "  x\n"}}},
          {"quoted key", "\"my key\" = 1\n", ConfigValues{{"my key", "1"}}},
          {"empty", "", ConfigValues{}},
          {"missing value", "a =\nb = 2\n", invalid},
          {"missing value at end", "a = ", invalid},
          {"unclosed brace", "db {\n port = 1\n", invalid},
          {"stray closing brace", "a = 1\n}\n", invalid},
          {"unclosed string", "a = \"x\nb = 1\n", invalid},
          {"unclosed comment", "a = 1 /* x\n", invalid},
          {"unclosed list", "a = [1, 2\n", invalid},
          {"list without commas", "a = [1 2]\n", invalid},
          {"bare word value", "a = word\n", invalid},
          {"bad number", "a = 12ab\n", invalid},
          {"number ending in a point", "a = 1.\n", invalid},
          {"exponent without digits", "a = 1e+\n", invalid},
          {"hex without digits", "a = 0x\n", invalid},
          {"two points", "a = 1.2.3\n", invalid},
          {"unclosed heredoc", "a = <<EOF\nx\n", invalid},
          {"labelled attribute", "a \"b\" = 1\n", invalid},
          {"YAML is not HCL", "server: s\n", invalid},
      });
}

// Found by fuzzing: a mapping aliased inside itself, or aliases doubling up
// level after level, made the YAML flattening recurse without end or run for
// hours; blocks or lists nested some thousands deep overflowed the stack of
// the HCL reader.
TEST(ConfigFormats, NestingAndAliasExpansionAreBounded) {
  // Builds deep nesting from a short part: repeat("a{", 3) gives "a{a{a{".
  auto repeat = [](std::string_view part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
  };
  // The innermost mapping holds one value, and each later one refers twice to the one before, so a
  // mapping `aN` flattens to 2^N values. `a17` alone would give 131072, over the limit of 100000,
  // although the text has just 40 short lines.
  std::string aliasBomb = "a0: &a0 {x: 1}\n";
  // Doubled braces are fmt's escape for a literal one; the first round adds "a1: &a1 {p: *a0, q:
  // *a0}".
  for (int i = 1; i < 40; ++i) aliasBomb += fmt::format("a{}: &a{} {{p: *a{}, q: *a{}}}\n", i, i, i - 1, i - 1);

  // The rows sit on both sides of the depth limit: 999 blocks or objects around `k` make a key of
  // 1000 parts and pass, while one JSON object more fails. HCL lists count towards the depth even
  // though they give no values; JSON arrays do not, so 5000 of them parse.
  const struct {
    const char* Name;
    ConfigFormat Format;
    // Where a hex escape is followed by a letter such as "e", the literal has to be split, because
    // the escape would take that letter as another digit.
    std::string Text;
    std::string Error;  // a part of the message; empty when the text parses to `expected`
    // Left empty in the rows that expect an error, where it is not compared.
    ConfigValues Expected;
  } cases[] = {
      {"yaml alias inside its own mapping", ConfigFormat::yaml, "a: &a {b: *a}\n", "nested more than 1000 deep", {}},
      {"yaml alias on its own line", ConfigFormat::yaml, "a: &a\n  b: *a\n", "nested more than 1000 deep", {}},
      {"yaml aliases doubling 40 times", ConfigFormat::yaml, aliasBomb, "expands to more than 100000 entries", {}},
      {"yaml alias used once",
       ConfigFormat::yaml,
       "base: &b {x: 1}\nother: *b\n",
       "",
       {{"base.x", "1"}, {"other.x", "1"}}},
      {"hcl blocks", ConfigFormat::hcl, repeat("a{", 100000) + repeat("}", 100000), "nested more than 1000 deep", {}},
      {"hcl lists",
       ConfigFormat::hcl,
       "a = " + repeat("[", 100000) + repeat("]", 100000),
       "nested more than 1000 deep",
       {}},
      {"hcl lists, as the fuzzer found them",
       ConfigFormat::hcl,
       "s= " + repeat("[", 4097) +
           "\xf3"
           "e \xf3\xf3\xf3 ",
       "nested more than 1000 deep",
       {}},
      {"hcl objects",
       ConfigFormat::hcl,
       "a = " + repeat("{b = ", 5000) + "1" + repeat("}", 5000),
       "nested more than 1000 deep",
       {}},
      {"hcl blocks 999 deep",
       ConfigFormat::hcl,
       repeat("a {", 999) + "k = 1" + repeat("}", 999),
       "",
       {{repeat("a.", 999) + "k", "1"}}},
      // Each level used to copy the whole dotted key above it: memory
      // quadratic in the depth, some hundred megabytes for 150 KB of JSON.
      {"json objects 9000 deep",
       ConfigFormat::json,
       repeat(R"({"a":)", 9000) + "1" + repeat("}", 9000),
       "nested more than 1000 deep",
       {}},
      {"json objects 1001 deep",
       ConfigFormat::json,
       repeat(R"({"a":)", 1000) + R"({"k": 1})" + repeat("}", 1000),
       "nested more than 1000 deep",
       {}},
      {"json objects 1000 deep",
       ConfigFormat::json,
       repeat(R"({"A":)", 999) + R"({"k": 1, "s": "x"})" + repeat("}", 999),
       "",
       {{repeat("a.", 999) + "k", "1"}, {repeat("a.", 999) + "s", "x"}}},
      {"json arrays deep inside are left out",
       ConfigFormat::json,
       R"({"a": )" + repeat("[", 5000) + repeat("]", 5000) + R"(, "b": {"c": true}})",
       "",
       {{"b.c", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The text is parsed in full even for the doubling aliases, so without the bound this call
    // would not return in reasonable time.
    auto values = parseConfig(c.Text, c.Format);
    if (c.Error.empty()) {
      // This loop stands in the test body, so a failed ASSERT ends the test and the remaining rows
      // do not run.
      ASSERT_TRUE(values) << values.error().message();
      EXPECT_EQ(*values, c.Expected);
    } else {
      ASSERT_FALSE(values);
      // Only a part of the message is compared, which leaves room for other details around it. The
      // part still matters: the unclosed lists must fail for their depth and not for the missing
      // brackets.
      EXPECT_NE(values.error().message().find(c.Error), std::string::npos) << values.error().message();
    }
  }
}

}  // namespace
}  // namespace ze::config

// Reads the help that CLI11 prints for a command: the flags of its Options
// section, the names of its Subcommands section and the long description
// that follows the last section.
#pragma once

#include <string>
#include <vector>

namespace ze::cli::testing {

struct HelpText {
  std::vector<std::string> Flags;        // "-h", "--help", "--config", ...
  std::vector<std::string> Subcommands;  // as listed
  std::string LongDescription;           // empty when there is none
};

HelpText parseHelp(const std::string& help);

// Whether `flag` stands in `text` as a word of its own: "--config" is in
// "--config FILE" but not in "--configure".
bool mentionsFlag(const std::string& text, const std::string& flag);

}  // namespace ze::cli::testing

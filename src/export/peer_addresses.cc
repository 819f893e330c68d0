/*
 * Finds loopback addresses by regular expression and matches their ports to the workspace's
 * services. Both public functions go through replaceLoopback: caddyfileForServiceNames keeps the
 * text it returns, while peerWarnings uses only the calls it makes for each match and leaves the
 * configs as they are. They also differ on a port that belongs to no service: the first fails, the
 * second passes over it.
 */
#include "export/peer_addresses.h"

#include "json/reader.h"
#include "os/text/printable.h"

#include <regex>
#include <sstream>

namespace ze::exporter {

namespace {

// A loopback host and a port, not part of a longer name or number.
const std::regex& loopbackAddress() {
  // Group 1 is the character before the host, group 2 the host and group 3 the port. This regex
  // syntax has no lookbehind, so group 1 is part of the match and callers must keep it.
  // "mylocalhost:46001" and "localhost:460012" don't match. Five digits at most also keep
  // std::stoi in range.
  static const std::regex address(R"((^|[^A-Za-z0-9.-])(localhost|127\.0\.0\.1):([0-9]{1,5})(?![0-9]))");
  return address;
}

const std::regex& reverseProxyLine() {
  // Must match the whole line, so a commented-out "# reverse_proxy ..." is left alone.
  static const std::regex line(R"(^\s*reverse_proxy\s.*$)");
  return line;
}

// `text` with each loopback address on a service's port replaced by
// `replace(match, service)`; `unknown` is called for the other ports.
template <typename Replace, typename Unknown>
std::string replaceLoopback(const std::string& text, const Workspace& workspace, Replace replace, Unknown unknown) {
  // `begin` marks the first character not yet copied. An unknown port doesn't move it, so that
  // address is copied unchanged with the next piece.
  std::string out;
  auto begin = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), loopbackAddress()), end; it != end; ++it) {
    const std::smatch& match = *it;
    const Program* service = serviceOnPort(workspace, std::stoi(match[3]));
    if (service == nullptr) {
      unknown(match);
      continue;
    }
    // Copying up to group 2 keeps the character before the host: " localhost:46001" becomes "
    // ze-peer:46001".
    out.append(begin, match[2].first);
    out += replace(match, *service);
    begin = match[3].second;
  }
  out.append(begin, text.cend());
  return out;
}

// The service must have a port. Those passed here were found by theirs.
std::string serviceAddress(const Program& service) { return fmt::format("{}:{}", service.Name, *service.Port); }

// Gathers string values at any depth. Object keys are not looked at.
void collectTexts(const json::Value& value, std::vector<std::string>& texts) {
  if (value.isString()) texts.push_back(value.asString());
  if (value.isArray())
    for (const json::Value& element : value.asArray()) collectTexts(element, texts);
  if (value.isObject())
    for (const auto& [key, member] : value.asObject()) collectTexts(member, texts);
}

}  // namespace

Result<std::string> caddyfileForServiceNames(const Workspace& workspace) {
  std::istringstream lines(workspace.Caddyfile);
  std::string out;
  std::optional<std::string> unknownPort;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, reverseProxyLine()))
      line = replaceLoopback(
          line, workspace, [](const std::smatch&, const Program& service) { return serviceAddress(service); },
          [&](const std::smatch& match) {
            // Only the first unmatched address is kept for the error. The loop still runs to the
            // end, but its text is then dropped.
            if (!unknownPort) unknownPort = match.str(2) + ":" + match.str(3);
          });
    out += line;
    // getline reaches the end of the stream only on a last line without a newline, so the file's
    // ending is kept as it was.
    if (!lines.eof()) out += '\n';
  }
  if (unknownPort)
    return fail(
        fmt::format("bin/Caddyfile: reverse_proxy to {} matches no service's port", os::printable(*unknownPort)));
  return out;
}

std::vector<std::string> peerWarnings(const Workspace& workspace) {
  std::vector<std::string> warnings;
  for (const Program& program : workspace.Programs) {
    if (program.ConfigFile.empty()) continue;
    auto document = json::parse(program.Config);
    if (!document) continue;  // readWorkspace has read its port, so it parses
    std::vector<std::string> texts;
    collectTexts(*document, texts);
    for (const std::string& text : texts) {
      replaceLoopback(
          text, workspace,
          [&](const std::smatch& match, const Program& peer) {
            // A program's own address, such as the one it listens on, is no reason to warn.
            if (&peer != &program) {
              std::string suggested = text;
              // Each warning changes one address in a new copy of the text, so the match's
              // position still holds. A text naming two peers gives two warnings.
              const auto at = static_cast<std::size_t>(match.position(2));
              suggested.replace(at, static_cast<std::size_t>(match[3].second - match[2].first), serviceAddress(peer));
              warnings.push_back(fmt::format(R"({}: "{}" is service {}; on compose and kubernetes use {})",
                                             os::printable(program.ConfigFile), os::printable(text), peer.Short,
                                             os::printable(suggested)));
            }
            return std::string();
          },
          [](const std::smatch&) {});
    }
  }
  return warnings;
}

}  // namespace ze::exporter

/*
 * Writes the proxy configuration front to back, a fixed opening, one block per service in the
 * map's order and a fixed ending, and gives up at the first step that fails.
 */
#include "builder/caddyfile.h"

#include "os/file_writer.h"

namespace ze::builder {

namespace {

// Leaves the `:8080` and `route` blocks open for the service routes; the footer closes both.
constexpr std::string_view header = "{\n\t# Global options\n}\n\n:8080 {\n\troot * ./web\n\tfile_server\n\troute {\n";
constexpr std::string_view footer = "\n\t}\n}\n";

// Doubled braces come out as single ones: "blog" and 8081 send /blog* to localhost:8081.
std::string routeBlock(const std::string& path, int port) {
  return fmt::format("\n\t\t@{0} {{\n\t\t\tpath /{0}*\n\t\t}}\n\t\treverse_proxy @{0} localhost:{1}\n\t\t", path, port);
}

// `context` is only known at run time, hence fmt::runtime; its {} takes the underlying error.
Status writePiece(os::FileWriter& file, std::string_view text, const char* context) {
  if (Status written = file.write(text); !written) return fail(Error::wrap(written.error(), fmt::runtime(context)));
  return {};
}

}  // namespace

Status writeCaddyfile(const ServicePorts& routes, const std::string& filename) {
  // A link a repository left at this name is not written through.
  auto file = os::FileWriter::create(filename, 0666);
  if (!file) return fail(Error::wrap(file.error(), "failed to create or open file: {}"));
  ZE_TRY(writePiece(*file, header, "failed to write to file: {}"));
  for (const auto& [path, port] : routes)
    ZE_TRY(writePiece(*file, routeBlock(path, port), "failed to write route to file: {}"));
  ZE_TRY(writePiece(*file, footer, "failed to write closing braces to file: {}"));
  if (Status closed = file->finish(); !closed) return fail(Error::wrap(closed.error(), "failed to close file: {}"));
  return {};
}

}  // namespace ze::builder

#include "builder/caddyfile.h"

#include "os/console.h"
#include "os/unique_fd.h"

#include <fcntl.h>

#include <cerrno>

namespace ze::builder {

namespace {

constexpr std::string_view header = "{\n\t# Global options\n}\n\n:8080 {\n\troot * ./web\n\tfile_server\n\troute {\n";
constexpr std::string_view footer = "\n\t}\n}\n";

std::string routeBlock(const std::string& path, int port) {
  return fmt::format("\n\t\t@{0} {{\n\t\t\tpath /{0}*\n\t\t}}\n\t\treverse_proxy @{0} localhost:{1}\n\t\t", path, port);
}

Status writePiece(int fd, std::string_view text, const std::string& filename, const char* context) {
  if (console::writeAll(fd, text)) return {};
  return fail(Error::wrap(Error::fromErrno(errno, "write", filename), fmt::runtime(context)));
}

}  // namespace

Status writeCaddyfile(const ServicePorts& routes, const std::string& filename) {
  // O_NOFOLLOW: a link a repository left at this name is not written through.
  UniqueFd fd(::open(filename.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(Error::wrap(Error::fromErrno(errno, "open", filename), "failed to create or open file: {}"));
  ZE_TRY(writePiece(fd.get(), header, filename, "failed to write to file: {}"));
  for (const auto& [path, port] : routes)
    ZE_TRY(writePiece(fd.get(), routeBlock(path, port), filename, "failed to write route to file: {}"));
  return writePiece(fd.get(), footer, filename, "failed to write closing braces to file: {}");
}

}  // namespace ze::builder

#include "builder/service_config.h"

#include "builder/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ze::builder {
namespace {

constexpr std::string_view portKey = "port";
constexpr mode_t rewrittenConfigMode = 0777;

Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open", path));
  std::string content;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int readError = errno;
      ::close(fd);
      return fail(Error::fromErrno(readError, "read", path));
    }
  }
  ::close(fd);
  return content;
}

// Creates or truncates `path` (an existing file keeps its mode) and writes
// all of `content`. A failed close after a full write still fails: the data
// may not have reached the file.
Status writeWholeFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, rewrittenConfigMode);
  if (fd < 0) return fail(Error::fromErrno(errno, "open", path));
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int writeError = errno;
      ::close(fd);
      return fail(Error::fromErrno(writeError, "write", path));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(Error::fromErrno(errno, "close", path));
  return {};
}

std::string_view kindOf(const json::Value& value) {
  if (value.isArray()) return "an array";
  if (value.isString()) return "a string";
  if (value.isNumber()) return "a number";
  if (value.isBool()) return "a boolean";
  return "an object";
}

}  // namespace

PortRewrite updatePortInJSONFile(const std::string& inputFile, const std::string& outputFile, int newPort) {
  auto text = readWholeFile(inputFile);
  if (!text) return {false, text.error()};

  auto document = json::parse(*text);
  if (!document) return {false, Error::wrap(document.error(), "decode {}: {}", inputFile)};
  // null stands for an empty config: no port, so no service.
  if (document->isNull()) return {false, std::nullopt};
  if (!document->isObject()) {
    return {false, Error(fmt::format("decode {}: the top level is {}, not an object", inputFile, kindOf(*document)))};
  }

  json::Object& config = document->asObject();
  const auto port = config.find(std::string(portKey));
  if (port == config.end()) return {false, std::nullopt};
  port->second = json::Value(newPort);

  // The text is no longer needed; free it before the copy is built.
  std::string{}.swap(*text);
  if (auto written = writeWholeFile(outputFile, json::writeIndented(*document)); !written) {
    return {false, written.error()};
  }
  return {true, std::nullopt};
}

}  // namespace ze::builder

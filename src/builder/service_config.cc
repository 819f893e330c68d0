#include "builder/service_config.h"

#include "json/reader.h"
#include "json/writer.h"
#include "os/file_writer.h"
#include "os/read_file.h"
#include "os/text/size_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ze::builder {
namespace {

constexpr std::string_view portKey = "port";
constexpr mode_t rewrittenConfigMode = 0777;

// A service config comes from a cloned repository; a larger one is refused.
constexpr std::size_t maxConfigBytes = std::size_t{64} << 20;
// Indentation makes the copy larger than its source (deep nesting by far):
// a copy past this is refused rather than written.
constexpr std::size_t maxRewrittenBytes = std::size_t{256} << 20;

Result<std::string> readConfig(const std::string& path, const std::string& root) {
  if (root.empty()) return os::readFile(path, maxConfigBytes);
  return os::readFileBeneath(root, path, maxConfigBytes);
}

// Creates or truncates `path` (os::FileWriter: no link or FIFO there is
// written through) and streams the indented form of `document` into it. A
// copy over the cap is removed again, so nothing of it is left. A failed
// close after a full write still fails: the data may not have reached the
// file.
Status writeDocument(const std::string& path, const json::Value& document) {
  ZE_TRY_ASSIGN(os::FileWriter file, os::FileWriter::create(path, rewrittenConfigMode));
  std::size_t written = 0;
  bool tooLarge = false;
  std::optional<Error> failure;
  json::writeIndented(document, [&](std::string_view piece) {
    if (written + piece.size() > maxRewrittenBytes) {
      tooLarge = true;
      failure = Error(fmt::format("write {}: the rewritten config would be larger than the limit of {}", path,
                                  os::sizeText(maxRewrittenBytes)));
      return false;
    }
    if (Status ok = file.write(piece); !ok) {
      failure = ok.error();
      return false;
    }
    written += piece.size();
    return true;
  });
  if (failure) {
    if (tooLarge) ::unlink(path.c_str());
    return fail(*failure);
  }
  return file.finish();
}

std::string_view kindOf(const json::Value& value) {
  if (value.isArray()) return "an array";
  if (value.isString()) return "a string";
  if (value.isNumber()) return "a number";
  if (value.isBool()) return "a boolean";
  return "an object";
}

}  // namespace

Result<bool> updatePortInJSONFile(const std::string& inputFile, const std::string& outputFile, int newPort,
                                  const std::string& inputRoot) {
  ZE_TRY_ASSIGN(std::string text, readConfig(inputFile, inputRoot));

  auto document = json::parse(text);
  if (!document) return fail(Error::wrap(document.error(), "decode {}: {}", inputFile));
  // null stands for an empty config: no port, so no service.
  if (document->isNull()) return false;
  if (!document->isObject())
    return fail(fmt::format("decode {}: the top level is {}, not an object", inputFile, kindOf(*document)));

  json::Object& config = document->asObject();
  const auto port = config.find(std::string(portKey));
  if (port == config.end()) return false;
  port->second = json::Value(newPort);

  // The text is no longer needed; free it before the copy is built.
  std::string{}.swap(text);
  ZE_TRY(writeDocument(outputFile, *document));
  return true;
}

}  // namespace ze::builder

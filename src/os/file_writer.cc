/*
 * Files are written in place through FileWriter, or by replaceFile(), which fills a sibling
 * temporary with the same code and renames it.
 */
#include "os/file_writer.h"

#include "os/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace ze::os {

Result<FileWriter> FileWriter::create(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return fail(Error::fromErrno(errno, "open", path));
  return FileWriter(path, std::move(fd));
}

Status FileWriter::write(std::string_view text) {
  if (!console::writeAll(fd_.get(), text)) return fail(Error::fromErrno(errno, "write", path_));
  return {};
}

Status FileWriter::finish() {
  // The second "{}" takes the close error's own message, and that error stays reachable through
  // cause().
  if (Status closed = fd_.close(); !closed) return fail(Error::wrap(closed.error(), "close {}: {}", path_));
  return {};
}

Status writeFile(const std::string& path, std::string_view text, mode_t mode) {
  ZE_TRY_ASSIGN(FileWriter file, FileWriter::create(path, mode));
  ZE_TRY(file.write(text));
  return file.finish();
}

}  // namespace ze::os

namespace ze::os {

Status replaceFile(const std::string& path, std::string_view text, mode_t mode) {
  std::string temporary = path + ".tmp";
  // create() would refuse a link here and would keep the mode of a leftover file, so the name is
  // cleared first. ENOENT is the usual case.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno(errno, "unlink", temporary));
  ZE_TRY(writeFile(temporary, text, mode));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved because the unlink below may overwrite errno.
    int saved = errno;
    ::unlink(temporary.c_str());
    return fail(Error::fromErrno(saved, "rename", path));
  }
  return {};
}

}  // namespace ze::os

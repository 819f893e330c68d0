/*
 * Files are placed in a folder through its open descriptor rather than by path. open() reaches the
 * folder and holds it, and subfolder() derives another writer one level down. writeFile() and
 * copyFile() each pass a callback to replaceFile(), which owns the temporary file, its close and
 * the rename. path_ serves messages and the naming of subfolders; the system calls inside the
 * folder use fd_.
 */
#include "os/folder_writer.h"

#include "os/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace ze::os {

namespace {

constexpr mode_t folderMode = 0755;
constexpr std::string_view temporaryPrefix = ".ze-local-tmp.";
// The buffer of this size in copyFile() lives on the stack.
constexpr std::size_t copyChunk = std::size_t{64} << 10;

// A slash or ".." would let openat() resolve outside the held folder, so names from callers pass
// this check before they are used.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Opens the folder `name` relative to `at`, never through a link. O_NOFOLLOW
// with O_DIRECTORY fails with ENOTDIR on a link, which is named as such.
Result<UniqueFd> openFolderAt(int at, const std::string& name, const std::string& shownPath) {
  UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  // Saved before fstatat() can overwrite it.
  int code = errno;
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return fail(fmt::format("open {}: is a symbolic link", shownPath));
  return fail(Error::fromErrno(code, "open", shownPath));
}

Result<UniqueFd> makeFolderAt(int at, const std::string& name, const std::string& shownPath) {
  // EEXIST is accepted whatever the entry is; openFolderAt() then refuses a file or a link.
  if (::mkdirat(at, name.c_str(), folderMode) != 0 && errno != EEXIST)
    return fail(Error::fromErrno(errno, "mkdir", shownPath));
  return openFolderAt(at, name, shownPath);
}

}  // namespace

Result<FolderWriter> FolderWriter::open(const std::string& path) {
  if (path.empty()) return fail("open: empty folder name");
  // "a/b/" must split into "a" and "b"; with its slash left on, the name would come out empty. One
  // slash is kept, so "//" still reads as the root.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed == "/") return fail("open /: refusing to write into the root folder");
  // The parents are the caller's choice of place and are taken as they are;
  // only the folder itself must not be a link.
  std::size_t slash = trimmed.rfind('/');
  // "x" gives ".", "/x" gives "/" and "a/b/x" gives "a/b".
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (!isPlainName(name)) return fail(fmt::format("open {}: not a plain folder name", path));
  if (parent != "." && parent != "/") {
    std::string made;
    // Makes each prefix that ends at a slash or at the end: "/a/b" yields "" (skipped), "/a" and
    // "/a/b".
    for (std::size_t at = 0; at <= parent.size(); ++at) {
      if (at != parent.size() && parent[at] != '/') continue;
      made = parent.substr(0, at);
      if (!made.empty() && ::mkdir(made.c_str(), folderMode) != 0 && errno != EEXIST)
        return fail(Error::fromErrno(errno, "mkdir", made));
    }
  }
  UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd) return fail(Error::fromErrno(errno, "open", parent));
  ZE_TRY_ASSIGN(UniqueFd fd, makeFolderAt(parentFd.get(), name, trimmed));
  return FolderWriter(trimmed, std::move(fd));
}

std::string FolderWriter::pathOf(std::string_view name) const { return fmt::format("{}/{}", path_, name); }

Result<FolderWriter> FolderWriter::subfolder(std::string_view name) const {
  if (!isPlainName(name)) return fail(fmt::format("open {}: not a plain folder name", pathOf(name)));
  ZE_TRY_ASSIGN(UniqueFd fd, makeFolderAt(fd_.get(), std::string(name), pathOf(name)));
  return FolderWriter(pathOf(name), std::move(fd));
}

template <typename Fill>
Status FolderWriter::replaceFile(std::string_view name, mode_t mode, Fill fill) const {
  const std::string shown = pathOf(name);
  if (!isPlainName(name)) return fail(fmt::format("open {}: not a plain file name", shown));
  // In the same folder as its target, so the rename stays within one file system: "a.txt" is first
  // ".ze-local-tmp.a.txt".
  const std::string temporary = fmt::format("{}{}", temporaryPrefix, name);
  // Left by a run that was stopped half-way; never anybody else's.
  if (::unlinkat(fd_.get(), temporary.c_str(), 0) != 0 && errno != ENOENT)
    return fail(Error::fromErrno(errno, "remove", pathOf(temporary)));
  // O_EXCL insists on a new file, so `mode` applies and an entry that appeared since the unlink is
  // not opened.
  UniqueFd file(::openat(fd_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return fail(Error::fromErrno(errno, "open", shown));
  Status filled = fill(file.get(), shown);
  // Closed before the rename, so that a failure reported by the close leaves the old entry in
  // place.
  if (filled) filled = file.close();
  if (filled && ::renameat(fd_.get(), temporary.c_str(), fd_.get(), std::string(name).c_str()) != 0)
    filled = fail(Error::fromErrno(errno, "rename", shown));
  // A failed fill, close or rename ends here alike, with the temporary removed.
  if (!filled) {
    ::unlinkat(fd_.get(), temporary.c_str(), 0);
    return filled;
  }
  return {};
}

Status FolderWriter::writeFile(std::string_view name, std::string_view text, mode_t mode) const {
  return replaceFile(name, mode, [text](int fd, const std::string& shown) -> Status {
    if (!console::writeAll(fd, text)) return fail(Error::fromErrno(errno, "write", shown));
    return {};
  });
}

Status FolderWriter::copyFile(std::string_view name, const std::string& source, mode_t mode) const {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the check of the opened descriptor
  // then refuses before anything is created.
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!from) return fail(Error::fromErrno(errno, "open", source));
  struct stat st {};
  if (::fstat(from.get(), &st) != 0) return fail(Error::fromErrno(errno, "stat", source));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("read {}: not a regular file", source));
  return replaceFile(name, mode, [&](int fd, const std::string& shown) -> Status {
    std::array<char, copyChunk> buffer{};
    for (;;) {
      ssize_t got = ::read(from.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(Error::fromErrno(errno, "read", source));
      if (got == 0) return {};
      // Writes just the bytes read, as a read may fill only part of the buffer: 100 KiB typically
      // comes as 64 and 36, then 0 ends the copy.
      if (!console::writeAll(fd, {buffer.data(), static_cast<std::size_t>(got)}))
        return fail(Error::fromErrno(errno, "write", shown));
    }
  });
}

}  // namespace ze::os

/*
 * Reads whole files up to a byte limit, either by plain path or confined to a root folder. The two
 * ways differ in how they open; readOpened() then takes over the descriptor, checks what kind of
 * file it is and reads to the end. The confined way asks the kernel through openat2 to keep the
 * lookup below the root, and without that call compares resolved paths. The openers report failure
 * as -1 with the reason in errno, which the callers turn into an Error.
 */
#include "os/read_file.h"

#include "os/text/size_text.h"

#include "os/unique_fd.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace ze::os {

namespace {

// O_NONBLOCK lets the open of a FIFO without a writer return at once, so that readOpened() gets to
// refuse it; O_NOCTTY keeps a terminal from becoming the controlling one.
constexpr int readFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// A FIFO is read as its writer sends, so it is waited on.
constexpr int blockingReadFlags = O_RDONLY | O_NOCTTY | O_CLOEXEC;

constexpr std::string_view tooLargeStart = "the file is larger than the limit of ";

// The reason is the cause, so that isTooLarge() can tell this refusal from
// the others.
Error tooLarge(const std::string& path, std::size_t maxBytes) {
  return Error::wrap(Error(fmt::format("{}{}", tooLargeStart, sizeText(maxBytes))), "read {}: {}", path);
}

Result<std::string> readOpened(UniqueFd fd, const std::string& path, std::size_t maxBytes, FileKinds kinds) {
  struct stat info {};
  // Asked of the open descriptor and not of the path, so the answer holds for the very file that
  // is read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return fail(Error::fromErrno(errno, "stat", path));
  if (S_ISDIR(info.st_mode)) return fail(Error::fromErrno(EISDIR, "read", path));
  std::string content;
  if (S_ISREG(info.st_mode)) {
    // A file of exactly maxBytes is accepted. For a FIFO or a device this size test is skipped,
    // and the check in the loop alone bounds the content.
    if (static_cast<std::size_t>(info.st_size) > maxBytes) return fail(tooLarge(path, maxBytes));
    content.reserve(static_cast<std::size_t>(info.st_size));
  } else if (kinds == FileKinds::regular) {
    return fail(Error(fmt::format("read {}: not a regular file", path)));
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read", path));
    }
    // The file may have grown since fstat.
    if (content.size() + static_cast<std::size_t>(n) > maxBytes) return fail(tooLarge(path, maxBytes));
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

// Kernels before 5.6 have no openat2: there the resolved path is compared
// with the resolved root instead, which holds as long as nobody changes the
// tree meanwhile.
int openBeneathByPath(const std::string& root, const std::string& path) {
  char* resolvedRoot = ::realpath(root.c_str(), nullptr);
  char* resolved = ::realpath(path.c_str(), nullptr);
  // The added slash makes whole folder names match: with the root /a/b, /a/bc/x is outside.
  const bool inside =
      resolvedRoot && resolved && std::string_view(resolved).starts_with(std::string(resolvedRoot) + "/");
  const int saved = errno;
  std::free(resolvedRoot);
  std::free(resolved);
  if (!inside) {
    // A path that does not resolve under a good root keeps its own errno, such as ENOENT. The
    // other cases become EXDEV, which openat2 also gives for a path that leaves the root, so
    // readFileBeneath() handles both ways alike.
    errno = resolved == nullptr && resolvedRoot != nullptr ? saved : EXDEV;
    return -1;
  }
  return ::open(path.c_str(), readFlags);
}

int openBeneath(const std::string& root, const std::string& path) {
  UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return -1;
  // Relies on the caller having checked that path starts with root and a slash: "/a" and "/a/b/c"
  // leave "b/c".
  const std::string relative = path.substr(root.size() + 1);
  open_how how{};
  how.flags = readFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, rootFd.get(), relative.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) return openBeneathByPath(root, path);
  return static_cast<int>(fd);
}

}  // namespace

bool isTooLarge(const Error& error) {
  return error.cause() != nullptr && error.cause()->message().starts_with(tooLargeStart);
}

Result<std::string> readFile(const std::string& path, std::size_t maxBytes, FileKinds kinds) {
  UniqueFd fd(::open(path.c_str(), kinds == FileKinds::regular ? readFlags : blockingReadFlags));
  if (!fd) return fail(Error::fromErrno(errno, "open", path));
  return readOpened(std::move(fd), path, maxBytes, kinds);
}

Result<std::string> readFileBeneath(const std::string& root, const std::string& path, std::size_t maxBytes) {
  // This compares text only: "/r/../x" passes for the root "/r" and is refused later, by
  // openBeneath().
  if (!path.starts_with(root + "/")) return fail(Error(fmt::format("open {}: not inside {}", path, root)));
  UniqueFd fd(openBeneath(root, path));
  if (!fd) {
    if (errno == EXDEV) return fail(Error(fmt::format("open {}: leads out of {}", path, root)));
    return fail(Error::fromErrno(errno, "open", path));
  }
  return readOpened(std::move(fd), path, maxBytes, FileKinds::regular);
}

}  // namespace ze::os

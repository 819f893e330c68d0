// A stand-in service for the captured-output tests: waits until ../go
// exists, then writes ZE_E2E_WRITE_BYTES bytes (1 MiB when unset) of
// numbered records stamped with the name it was started by, to standard
// output, and ends with status 0. A failed write ends it with status 3;
// SIGPIPE keeps its default, so a closed pipe kills it.
//
// The records are "NAME 000000000\n", "NAME 000000001\n", ..., and the
// stream stops at exactly the byte count, inside a record if need be.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

void awaitGo() {
  struct stat info {};
  while (::stat("../go", &info) != 0) {
    timespec pause{0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

bool writeAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int, char** argv) {
  const char* bytes = std::getenv("ZE_E2E_WRITE_BYTES");
  size_t total = bytes ? std::strtoull(bytes, nullptr, 10) : size_t{1} << 20;
  awaitGo();
  std::string buffer;
  size_t written = 0;
  for (size_t record = 0; written < total; ++record) {
    char line[256];
    int length = std::snprintf(line, sizeof line, "%s %09zu\n", argv[0], record);
    buffer.append(line, static_cast<size_t>(length));
    if (buffer.size() >= (64 << 10) || written + buffer.size() >= total) {
      if (written + buffer.size() > total) buffer.resize(total - written);
      if (!writeAll(buffer)) return 3;
      written += buffer.size();
      buffer.clear();
    }
  }
  return 0;
}

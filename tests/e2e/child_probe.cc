// A stand-in service for the supervisor's end-to-end tests: reports, one
// "key=value" line each, how it was started. A shell script cannot, because
// the kernel hands an interpreter the script's path in place of argv[0].
// With ZE_E2E_ENVIRONMENT_FILE set, it also writes its whole environment
// into that file, each entry ended by a NUL byte (as /proc/PID/environ).
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

std::string link(const char* path) {
  char target[4096];
  ssize_t n = ::readlink(path, target, sizeof target - 1);
  return n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
}

std::string statusField(const char* key) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return "?";
  char line[512];
  std::string value = "?";
  size_t keyLength = std::strlen(key);
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
      value = line + keyLength + 1;
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of("\n") + 1);
    }
  }
  std::fclose(status);
  return value;
}

// The open descriptors, in ascending order, without the one that lists them.
std::string openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "?";
  int own = ::dirfd(dir);
  std::string list;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fd == own) continue;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (::access(path.c_str(), F_OK) != 0) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(fd);
  }
  ::closedir(dir);
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  // Let the siblings launched with this one be started too, so descriptors
  // that leaked from their starts would be visible here.
  timespec pause{0, 50 * 1000 * 1000};
  ::nanosleep(&pause, nullptr);

  char cwd[4096];
  const char* mark = std::getenv("ZE_E2E_MARK");
  std::printf("argc=%d\n", argc);
  std::printf("argv0=%s\n", argv[0]);
  std::printf("cwd=%s\n", ::getcwd(cwd, sizeof cwd) ? cwd : "?");
  std::printf("stdin=%s\n", link("/proc/self/fd/0").c_str());
  std::printf("mark=%s\n", mark ? mark : "(unset)");
  std::printf("sigblk=%s\n", statusField("SigBlk").c_str());
  std::printf("sigign=%s\n", statusField("SigIgn").c_str());
  std::printf("fds=%s\n", openDescriptors().c_str());
  std::printf("ppid=%d\n", static_cast<int>(::getppid()));
  std::printf("pgrp=%d\n", static_cast<int>(::getpgrp()));
  if (const char* file = std::getenv("ZE_E2E_ENVIRONMENT_FILE")) {
    FILE* out = std::fopen(file, "w");
    if (!out) return 1;
    for (char** entry = environ; *entry; ++entry) std::fwrite(*entry, 1, std::strlen(*entry) + 1, out);
    if (std::fclose(out) != 0) return 1;
  }
  return 0;
}

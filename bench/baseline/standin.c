// standin: instant stand-ins for the outside programs that localbuild runs,
// so that the benchmark times the tool and not git or go. One binary,
// linked under each name; what it does depends on the name it is run as:
//
//   git clone URL              makes NAME/ (NAME: the URL's last part less
//                              ".git") with go.mod and SHORT.json, SHORT
//                              being NAME less its first three bytes
//   go build                   makes an empty executable named like the
//                              current folder
//   mv FILE DIR/               renames FILE into DIR
//   swagger2pdf INPUT OUTPUT   makes OUTPUT, empty
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char* what) {
  perror(what);
  return 1;
}

static int writeFile(const char* path, const char* text, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(path);
  size_t length = strlen(text);
  if (write(fd, text, length) != (ssize_t)length) return fail(path);
  return close(fd) == 0 ? 0 : fail(path);
}

static int gitClone(const char* url) {
  char name[PATH_MAX];
  snprintf(name, sizeof name, "%s", strrchr(url, '/') ? strrchr(url, '/') + 1 : url);
  size_t length = strlen(name);
  if (length > 4 && strcmp(name + length - 4, ".git") == 0) name[length - 4] = '\0';
  if (mkdir(name, 0755) != 0) return fail(name);
  char path[2 * PATH_MAX + 16];
  char text[PATH_MAX + 128];
  snprintf(path, sizeof path, "%s/go.mod", name);
  snprintf(text, sizeof text, "module example.com/%s\n\ngo 1.19\n", name);
  if (writeFile(path, text, 0644) != 0) return 1;
  snprintf(path, sizeof path, "%s/%s.json", name, strlen(name) > 3 ? name + 3 : "");
  snprintf(text, sizeof text,
           "{\n  \"name\": \"%s\",\n  \"port\": 8080,\n  \"database\": {\"host\": \"localhost\", \"port\": 5432},\n"
           "  \"features\": [\"auth\", \"metrics\"]\n}\n",
           name);
  return writeFile(path, text, 0644);
}

static int goBuild(void) {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return fail("getcwd");
  return writeFile(basename(cwd), "", 0755);
}

static int move(const char* from, const char* toDir) {
  char to[2 * PATH_MAX];
  char source[PATH_MAX];
  snprintf(source, sizeof source, "%s", from);
  snprintf(to, sizeof to, "%s/%s", toDir, basename(source));
  return rename(from, to) == 0 ? 0 : fail(to);
}

int main(int argc, char** argv) {
  const char* self = basename(argv[0]);
  if (strcmp(self, "git") == 0 && argc == 3 && strcmp(argv[1], "clone") == 0) return gitClone(argv[2]);
  if (strcmp(self, "go") == 0 && argc == 2 && strcmp(argv[1], "build") == 0) return goBuild();
  if (strcmp(self, "mv") == 0 && argc == 3) return move(argv[1], argv[2]);
  if (strcmp(self, "swagger2pdf") == 0 && argc == 3) return writeFile(argv[2], "", 0644);
  fprintf(stderr, "standin: unexpected command line for %s\n", self);
  return 2;
}

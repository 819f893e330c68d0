// The services of a folder, as the baselines start them: every entry whose
// name begins with "ze-", in name order, each with /dev/null as input, two
// pipes for its output and every signal unblocked.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

static int serviceByName(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

// The "ze-" entries of `dir`, sorted; the process moves into `dir`.
static char** listServices(const char* dir, int* count) {
  if (chdir(dir) != 0) {
    perror(dir);
    exit(1);
  }
  DIR* folder = opendir(".");
  if (!folder) {
    perror(dir);
    exit(1);
  }
  size_t capacity = 64;
  char** names = malloc(capacity * sizeof *names);
  int n = 0;
  struct dirent* entry;
  while ((entry = readdir(folder))) {
    if (strncmp(entry->d_name, "ze-", 3) != 0) continue;
    if ((size_t)n == capacity) names = realloc(names, (capacity *= 2) * sizeof *names);
    names[n++] = strdup(entry->d_name);
  }
  closedir(folder);
  qsort(names, (size_t)n, sizeof *names, serviceByName);
  *count = n;
  return names;
}

// SIGTERM and SIGINT, which the baselines take over: blocked into `stop`,
// and the signalfd that reads them (-1 when it cannot be had).
static int takeStopSignals(sigset_t* stop) {
  sigemptyset(stop);
  sigaddset(stop, SIGTERM);
  sigaddset(stop, SIGINT);
  if (sigprocmask(SIG_BLOCK, stop, NULL) != 0) return -1;
  return signalfd(-1, stop, SFD_CLOEXEC);
}

// Attributes that give a child every signal unblocked and the stop signals
// at their default action.
static void childAttributes(posix_spawnattr_t* attr, const sigset_t* stop) {
  posix_spawnattr_init(attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, stop);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Starts `program` through PATH with /dev/null as input and the write ends
// `out` and `err` as its output, then closes them; posix_spawnp's result.
static int spawnService(const char* program, int out, int err, const posix_spawnattr_t* attr, pid_t* pid) {
  extern char** environ;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  char* argv[] = {(char*)program, NULL};
  int rc = posix_spawnp(pid, program, &actions, attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out);
  close(err);
  return rc;
}

// The services of a folder, as the baselines start them: every entry whose
// name begins with "ze-", in name order.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

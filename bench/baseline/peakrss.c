// peakrss: runs a program and writes its peak resident set size, in KiB, to
// FILE. The program is started with a real fork from this small process, so
// the figure is the program's own (and that of the children it reaped), not
// that of a large parent it was forked from: a process's peak survives exec.
//
//   peakrss FILE PROGRAM [ARG...]
//
// Exits with the program's exit status (128 + N when a signal N ended it).
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: peakrss FILE PROGRAM [ARG...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("peakrss: fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("peakrss: wait4");
    return 2;
  }
  FILE* out = fopen(argv[1], "w");
  if (!out || fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || fclose(out) != 0) {
    perror(argv[1]);
    return 2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

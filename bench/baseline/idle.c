// idle: a service that does nothing, for the supervisor benchmarks.
//
// On start it announces itself by writing its PID, as one fixed-width record
// ("%7d\n", 8 bytes, so a write is atomic), to the FIFO named by
// ZE_BENCH_FIFO, whose reader is the benchmark; then it sleeps until a
// signal ends it. It never writes to its standard streams.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  const char* fifo = getenv("ZE_BENCH_FIFO");
  if (fifo) {
    int fd = open(fifo, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      char record[16];
      int n = snprintf(record, sizeof record, "%7d\n", (int)getpid());
      if (write(fd, record, (size_t)n) != n) return 1;
      close(fd);
    }
  }
  for (;;) pause();
}

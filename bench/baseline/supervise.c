// supervise: the least a supervisor can do, as the floor for the localrun
// benchmarks. One thread, no per-child bookkeeping beyond a PID and two
// pipes.
//
//   supervise [-s|-t] [-g] -d DIR      every entry of DIR whose name begins
//                                      with "ze-" (in name order), started by
//                                      name through PATH with DIR as working
//                                      directory
//   supervise [-s|-t] [-g] PROGRAM...  the programs named, through PATH
//
// Each child gets /dev/null as input and a pipe for each output stream.
// All pipes are polled until every one has reached its end; then the
// children are reaped and their captured output (standard output, then
// standard error, child by child) is written to standard output. The output
// is held in memory, or with -t in one unlinked temporary file per stream
// (in TMPDIR, else /tmp) that is copied out with sendfile at the end; with
// -s it is written through to standard output as it is read instead. -g
// gives every pipe 1 MiB instead of the system's default.
// SIGTERM or SIGINT: SIGKILL every child, reap them all, exit 0.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service_list.h"

struct Buffer {
  char* data;
  size_t size;
  size_t capacity;
  int file;  // with -t: the temporary file that holds the stream, else 0
};

struct Child {
  pid_t pid;
  struct Buffer out;
  struct Buffer err;
};

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void writeAll(int fd, const char* data, size_t length);

static void append(struct Buffer* buffer, const char* data, size_t length) {
  if (buffer->file > 0) {
    writeAll(buffer->file, data, length);
    buffer->size += length;
    return;
  }
  if (buffer->size + length > buffer->capacity) {
    size_t capacity = buffer->capacity ? buffer->capacity : 4096;
    while (capacity < buffer->size + length) capacity *= 2;
    buffer->data = realloc(buffer->data, capacity);
    if (!buffer->data) die("realloc");
    buffer->capacity = capacity;
  }
  memcpy(buffer->data + buffer->size, data, length);
  buffer->size += length;
}

static void writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("write");
    data += n;
    length -= (size_t)n;
  }
}

static int openTemporary(void) {
  const char* dir = getenv("TMPDIR");
  int fd = open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) die("temporary file");
  return fd;
}

static void writeOut(const struct Buffer* buffer) {
  if (buffer->file <= 0) {
    writeAll(STDOUT_FILENO, buffer->data, buffer->size);
    return;
  }
  off_t offset = 0;
  while ((size_t)offset < buffer->size) {
    ssize_t n = sendfile(STDOUT_FILENO, buffer->file, &offset, buffer->size - (size_t)offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("sendfile");
  }
}

int main(int argc, char** argv) {
  int stream = 0;
  int spill = 0;
  int grow = 0;
  const char* dir = NULL;
  int opt;
  while ((opt = getopt(argc, argv, "+stgd:")) != -1) {
    if (opt == 's') stream = 1;
    else if (opt == 't') spill = 1;
    else if (opt == 'g') grow = 1;
    else if (opt == 'd') dir = optarg;
    else {
      fprintf(stderr, "usage: supervise [-s|-t] [-g] -d DIR | supervise [-s|-t] [-g] PROGRAM...\n");
      return 2;
    }
  }
  int count = argc - optind;
  char** programs = argv + optind;
  if (dir) programs = listServices(dir, &count);

  sigset_t stop;
  int signals = takeStopSignals(&stop);
  if (signals < 0) die("signalfd");
  posix_spawnattr_t attr;
  childAttributes(&attr, &stop);

  struct Child* children = calloc((size_t)count, sizeof *children);
  // Slot 0 is the signal descriptor, then two pipes per child; an ended
  // stream's slot becomes -1, which poll passes over.
  struct pollfd* fds = calloc(1 + 2 * (size_t)count, sizeof *fds);
  fds[0] = (struct pollfd){signals, POLLIN, 0};
  int open = 0;
  for (int i = 0; i < count; ++i) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) die("pipe");
    if (grow && (fcntl(out[0], F_SETPIPE_SZ, 1 << 20) < 0 || fcntl(err[0], F_SETPIPE_SZ, 1 << 20) < 0))
      die("F_SETPIPE_SZ");
    int rc = spawnService(programs[i], out[1], err[1], &attr, &children[i].pid);
    if (rc != 0) {
      fprintf(stderr, "supervise: %s: %s\n", programs[i], strerror(rc));
      children[i].pid = 0;
      close(out[0]);
      close(err[0]);
      fds[1 + 2 * i] = (struct pollfd){-1, POLLIN, 0};
      fds[2 + 2 * i] = (struct pollfd){-1, POLLIN, 0};
      continue;
    }
    if (spill) {
      children[i].out.file = openTemporary();
      children[i].err.file = openTemporary();
    }
    fds[1 + 2 * i] = (struct pollfd){out[0], POLLIN, 0};
    fds[2 + 2 * i] = (struct pollfd){err[0], POLLIN, 0};
    open += 2;
  }

  static char chunk[64 << 10];
  while (open > 0) {
    if (poll(fds, 1 + 2 * (nfds_t)count, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (fds[0].revents) {
      for (int i = 0; i < count; ++i)
        if (children[i].pid > 0) kill(children[i].pid, SIGKILL);
      for (int i = 0; i < count; ++i)
        if (children[i].pid > 0) waitpid(children[i].pid, NULL, 0);
      return 0;
    }
    for (int slot = 1; slot <= 2 * count; ++slot) {
      if (fds[slot].fd < 0 || !fds[slot].revents) continue;
      ssize_t n = read(fds[slot].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        struct Child* child = &children[(slot - 1) / 2];
        if (stream) writeAll(STDOUT_FILENO, chunk, (size_t)n);
        else append(slot % 2 ? &child->out : &child->err, chunk, (size_t)n);
        continue;
      }
      close(fds[slot].fd);
      fds[slot].fd = -1;
      --open;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (children[i].pid <= 0) continue;
    while (waitpid(children[i].pid, NULL, 0) < 0 && errno == EINTR) {
    }
    writeOut(&children[i].out);
    writeOut(&children[i].err);
  }
  return 0;
}

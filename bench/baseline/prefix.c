// prefix: the least a supervisor can do to show its services' output live,
// as the floor for the follow-mode benchmarks. One thread, no capture.
//
//   prefix [-g] -d DIR
//
// Starts every "ze-" entry of DIR (service_list.h) with /dev/null as input
// and a pipe for each output stream, and watches all pipes with one epoll
// set. Each complete line is written to standard output behind the
// service's name padded to the longest, "NAME | line"; a line is held only
// until its newline (at most 64 KiB, then it is passed on in pieces), and a
// line left without one is ended at the stream's end. Lines are gathered in
// one buffer that is written whenever it passes 192 KiB and after each
// round of ready pipes, so nothing waits for more output to come. -g gives
// every pipe 1 MiB at once. Exits 0 when every stream has ended and every
// child is reaped; no signal handling (the default actions stop it).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service_list.h"

extern char** environ;

enum { maxLine = 64 << 10, readChunk = 64 << 10, outCapacity = 256 << 10, outFlushAt = 192 << 10 };

struct Stream {
  int fd;
  const char* prefix;
  size_t prefixLength;
  char* line;  // the line begun, maxLine bytes
  size_t lineLength;
};

static char out[outCapacity + maxLine + 4096];
static size_t outLength;

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void flushOut(void) {
  size_t done = 0;
  while (done < outLength) {
    ssize_t n = write(STDOUT_FILENO, out + done, outLength - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("write");
    done += (size_t)n;
  }
  outLength = 0;
}

// Appends prefix + the line begun + tail + newline.
static void emit(struct Stream* s, const char* tail, size_t tailLength) {
  if (outLength + s->prefixLength + s->lineLength + tailLength + 1 > sizeof out) flushOut();
  memcpy(out + outLength, s->prefix, s->prefixLength);
  outLength += s->prefixLength;
  memcpy(out + outLength, s->line, s->lineLength);
  outLength += s->lineLength;
  memcpy(out + outLength, tail, tailLength);
  outLength += tailLength;
  out[outLength++] = '\n';
  s->lineLength = 0;
  if (outLength >= outFlushAt) flushOut();
}

static void feed(struct Stream* s, const char* data, size_t length) {
  while (length > 0) {
    size_t room = maxLine - s->lineLength;
    size_t look = length < room + 1 ? length : room + 1;
    const char* newline = memchr(data, '\n', look);
    if (newline) {
      size_t n = (size_t)(newline - data);
      emit(s, data, n);
      data += n + 1;
      length -= n + 1;
    } else if (length > room) {
      emit(s, data, room);
      data += room;
      length -= room;
    } else {
      memcpy(s->line + s->lineLength, data, length);
      s->lineLength += length;
      return;
    }
  }
}

int main(int argc, char** argv) {
  const char* dir = NULL;
  int grow = 0;
  int opt;
  while ((opt = getopt(argc, argv, "gd:")) != -1) {
    if (opt == 'g')
      grow = 1;
    else if (opt == 'd')
      dir = optarg;
    else
      break;
  }
  if (!dir || opt != -1 || optind != argc) {
    fprintf(stderr, "usage: prefix [-g] -d DIR\n");
    return 2;
  }
  int count;
  char** names = listServices(dir, &count);
  size_t width = 0;
  for (int i = 0; i < count; ++i)
    if (strlen(names[i]) > width) width = strlen(names[i]);

  int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) die("epoll_create1");
  struct Stream* streams = calloc(2 * (size_t)count, sizeof *streams);
  pid_t* pids = calloc((size_t)count, sizeof *pids);
  int open = 0;
  for (int i = 0; i < count; ++i) {
    char* prefix = malloc(width + 4);
    int prefixLength = snprintf(prefix, width + 4, "%-*s | ", (int)width, names[i]);
    int pipes[2][2];
    if (pipe2(pipes[0], O_CLOEXEC) != 0 || pipe2(pipes[1], O_CLOEXEC) != 0) die("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipes[0][1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes[1][1], STDERR_FILENO);
    char* childArgv[] = {names[i], NULL};
    int rc = posix_spawnp(&pids[i], names[i], &actions, NULL, childArgv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      fprintf(stderr, "prefix: %s: %s\n", names[i], strerror(rc));
      exit(1);
    }
    for (int k = 0; k < 2; ++k) {
      close(pipes[k][1]);
      struct Stream* s = &streams[2 * i + k];
      *s = (struct Stream){pipes[k][0], prefix, (size_t)prefixLength, malloc(maxLine), 0};
      fcntl(s->fd, F_SETFL, O_NONBLOCK);
      if (grow) (void)fcntl(s->fd, F_SETPIPE_SZ, 1 << 20);
      struct epoll_event event = {.events = EPOLLIN, .data.ptr = s};
      if (epoll_ctl(epoll, EPOLL_CTL_ADD, s->fd, &event) != 0) die("epoll_ctl");
      ++open;
    }
  }

  static char chunk[readChunk];
  struct epoll_event events[256];
  while (open > 0) {
    int ready = epoll_wait(epoll, events, 256, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) die("epoll_wait");
    for (int e = 0; e < ready; ++e) {
      struct Stream* s = events[e].data.ptr;
      ssize_t n = read(s->fd, chunk, sizeof chunk);
      if (n > 0) {
        feed(s, chunk, (size_t)n);
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (s->lineLength > 0) emit(s, "", 0);
      epoll_ctl(epoll, EPOLL_CTL_DEL, s->fd, NULL);
      close(s->fd);
      --open;
    }
    flushOut();
  }
  for (int i = 0; i < count; ++i)
    while (waitpid(pids[i], NULL, 0) < 0 && errno == EINTR) {
    }
  return 0;
}

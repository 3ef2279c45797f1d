// The disk's floor for receiving many small files: for each source file, create a temporary file
// in OUT_DIR, write the file's bytes, fsync it, rename it to its name and fsync OUT_DIR.
// The sources are read into memory before the clock starts.
//
// usage: upload-floor START_AT_NS OUT_DIR FILE...
// START_AT_NS is a CLOCK_MONOTONIC time to start at (0: at once), so that several runs start
// together. Prints "start NS" and then one line "done NS" per file, CLOCK_MONOTONIC nanoseconds.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void die(const char* what, const char* name) {
  fprintf(stderr, "upload-floor: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

struct source {
  const char* name;  // the base name
  char* bytes;
  size_t size;
};

static struct source load(const char* path) {
  struct source s = {0};
  const char* slash = strrchr(path, '/');
  s.name = slash ? slash + 1 : path;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open", path);
  struct stat st;
  if (fstat(fd, &st) != 0) die("cannot examine", path);
  s.size = (size_t)st.st_size;
  s.bytes = malloc(s.size ? s.size : 1);
  if (!s.bytes) die("out of memory for", path);
  size_t got = 0;
  while (got < s.size) {
    ssize_t n = read(fd, s.bytes + got, s.size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("cannot read", path);
    got += (size_t)n;
  }
  close(fd);
  return s;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: upload-floor START_AT_NS OUT_DIR FILE...\n");
    return 2;
  }
  const uint64_t start_at = strtoull(argv[1], NULL, 10);
  const char* out = argv[2];
  const int count = argc - 3;
  struct source* sources = calloc((size_t)count, sizeof *sources);
  uint64_t* done = calloc((size_t)count, sizeof *done);
  if (!sources || !done) die("out of memory", "");
  for (int i = 0; i < count; ++i) sources[i] = load(argv[3 + i]);

  int dir = open(out, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) die("cannot open", out);

  if (start_at > 0) {
    struct timespec at = {(time_t)(start_at / 1000000000u), (long)(start_at % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) == EINTR) {
    }
  }
  const uint64_t start = now_ns();
  char tmp[4096];
  for (int i = 0; i < count; ++i) {
    const struct source* s = &sources[i];
    snprintf(tmp, sizeof tmp, ".%s.part", s->name);
    int fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create", tmp);
    size_t put = 0;
    while (put < s->size) {
      ssize_t n = write(fd, s->bytes + put, s->size - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("cannot write", tmp);
      put += (size_t)n;
    }
    if (fsync(fd) != 0) die("cannot fsync", tmp);
    if (close(fd) != 0) die("cannot close", tmp);
    if (renameat(dir, tmp, dir, s->name) != 0) die("cannot rename", tmp);
    if (fsync(dir) != 0) die("cannot fsync", out);
    done[i] = now_ns();
  }
  printf("start %llu\n", (unsigned long long)start);
  for (int i = 0; i < count; ++i) printf("done %llu\n", (unsigned long long)done[i]);
  return fflush(stdout) == 0 ? 0 : 1;
}

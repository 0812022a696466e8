/* A stand-in for tslib's entry points that hands out the samples a test queued, with the time
 * stamps it gave (the real library stamps them with the time of day as they arrive). The panel
 * itself is opened for real, so that its descriptor answers as the board's does. */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

struct ts_sample {
  int x;
  int y;
  unsigned int pressure;
  struct timeval tv;
};
struct tsdev {
  int fd;
};

enum { kQueue = 256 };
static struct ts_sample queue[kQueue];
static unsigned head, tail;

EXPORT struct tsdev *ts_open(const char *name, int nonblock) {
  int fd = open(name, O_RDWR | O_NOCTTY | (nonblock ? O_NONBLOCK : 0));
  if (fd < 0) return NULL;
  struct tsdev *ts = malloc(sizeof *ts);
  if (!ts) {
    close(fd);
    return NULL;
  }
  ts->fd = fd;
  return ts;
}

EXPORT int ts_close(struct tsdev *ts) {
  close(ts->fd);
  free(ts);
  return 0;
}

EXPORT int ts_config(struct tsdev *ts) { return ts ? 0 : -1; }
EXPORT int ts_fd(struct tsdev *ts) { return ts->fd; }

/* One queued sample; -1 when none is left (the read loop then ends with its read error). */
EXPORT int ts_read_raw(struct tsdev *ts, struct ts_sample *s, int count) {
  if (!ts || count < 1 || head == tail) return -1;
  *s = queue[head++ % kQueue];
  return 1;
}

EXPORT int ts_read(struct tsdev *ts, struct ts_sample *s, int count) { return ts_read_raw(ts, s, count); }

EXPORT void tsdouble_push(int x, int y, unsigned pressure, long sec, long usec) {
  struct ts_sample *s = &queue[tail++ % kQueue];
  s->x = x;
  s->y = y;
  s->pressure = pressure;
  s->tv.tv_sec = sec;
  s->tv.tv_usec = usec;
}

EXPORT unsigned tsdouble_left(void) { return tail - head; }

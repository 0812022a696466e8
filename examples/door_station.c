/* A small door-station application: it watches keys and buttons, alarm inputs and cards on three
 * threads and answers on the front panel — the keypad light for the call button, the door lock
 * for a card, the display backlight for an alarm input. Build it like any application of the library:
 *   cc door_station.c -o door_station $(pkg-config --cflags --libs quern) -pthread
 * and run it on a board, or on a virtual board with QUERN_ROOT set. It stops after SECONDS
 * (first argument, default: run until killed). */
#include <pthread.h>
#include <stdarg.h>
#include <quern/quern.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static FaceBoard *board;
static pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;

static void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pthread_mutex_lock(&out_lock);
  printf("app: ");
  vprintf(fmt, ap);
  printf("\n");
  va_end(ap);
  fflush(stdout);
  pthread_mutex_unlock(&out_lock);
}

static void output(uint32_t code, uint32_t state) {
  FaceBoardOutput o;
  memset(&o, 0, sizeof o);
  o.code = code;
  o.state = state;
  if (board->write) board->write(board, &o);
}

static void *keys(void *arg) {
  (void)arg;
  for (;;) {
    FaceBoardInput in;
    if (board->read(board, &in) != 0) continue;
    if (in.code == FB_IN_LIGHT_LEVEL) { /* the panel reports the light level now and then */
      static uint32_t last_level = 0xFFFFFFFFu;
      if (in.state != last_level) say("light level %u", (unsigned)in.state);
      last_level = in.state;
      continue;
    }
    say("key 0x%02x %s", (unsigned)in.code, in.state ? "pressed" : "released");
    if (in.code == FB_IN_CALL_BUTTON && in.state) {
      output(FB_OUT_MCU_KEY_BACKLIGHT, 1);
      say("answer: keypad light on");
    }
  }
  return NULL;
}

static void *alarms(void *arg) {
  (void)arg;
  for (;;) {
    uint32_t bitmap = 0;
    if (board->readAlarm(board, &bitmap) <= 0) continue;
    say("alarm inputs 0x%02x", (unsigned)bitmap);
    if (bitmap) {
      output(FB_OUT_BACKLIGHT, 1);
      say("answer: backlight on");
    }
  }
  return NULL;
}

static void *cards(void *arg) {
  (void)arg;
  for (;;) {
    FaceBoardCard card;
    memset(&card, 0, sizeof card);
    if (board->readCard(board, &card) != 0) continue;
    say("card %s", card.number);
    if (board->openDoor) {
      board->openDoor(board, 0, 1);
      say("answer: door 0 open");
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 0;
  int desc = 0;
  if (createFaceBoard(&desc, &board) != 0 || !board) {
    fprintf(stderr, "app: no face board on this product\n");
    return 1;
  }
  FaceBoardCaps caps;
  memset(&caps, 0, sizeof caps);
  if (board->getCaps) board->getCaps(board, &caps);
  say("face board ready: %u alarm inputs, %u alarm outputs", caps.alarmInNum, caps.alarmOutNum);
  pthread_t t[3];
  if (board->read) pthread_create(&t[0], NULL, keys, NULL);
  if (board->readAlarm) pthread_create(&t[1], NULL, alarms, NULL);
  if (board->readCard) pthread_create(&t[2], NULL, cards, NULL);
  if (seconds > 0) {
    sleep((unsigned)seconds);
    say("done");
    return 0;
  }
  for (;;) pause();
}

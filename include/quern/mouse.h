/* The touch screen through tslib (loaded at run time), the touch keys the panel reports, and
 * helpers for Linux input devices. */
#ifndef QUERN_MOUSE_H
#define QUERN_MOUSE_H

#include <quern/defs.h>
#include <quern/fifo.h>

QUERN_BEGIN_DECLS

/* Event types of a touch event; bit 0 is the pressed state. */
#define TOUCH_TSC2007_DOWN 0x81
#define TOUCH_TSC2007_UP 0x80
#define TOUCH_FT5X0X_DOWN 0xC1 /* also "ilitek" */
#define TOUCH_FT5X0X_UP 0xC0

/* A touch event (128 bytes, copied whole). */
typedef struct TouchEvent {
  uint8_t type;
  uint8_t reserved0[3];
  uint16_t x;
  uint16_t y;
  uint8_t reserved[120];
} TouchEvent;

/* The object: slot 2 blocks until a touch-down or touch-up; the other slots are null. */
typedef struct MouseDevice MouseDevice;
struct MouseDevice {
  void *priv;
  void *slot1;
  int32_t (*getData)(MouseDevice *thiz, TouchEvent *event);
};

/* desc points at an int (0 or 1). 0 also when no panel could be opened: the object then idles. */
QUERN_API int32_t createMouseDevice(void *desc, MouseDevice **mouse) QUERN_NOEXCEPT;

/* Touch keys: entries {length, bytes} in a 256-byte queue made on first use. */
QUERN_API extern struct fifo *gpTouchKeyRxFifo;
/* Queues one key message of at most 64 bytes; 0, or -1 (too long, no queue, queue full). */
QUERN_API int32_t TP_putTouchKey(const uint8_t *msg, int32_t len) QUERN_NOEXCEPT;
/* Takes one key message {key '0'-'4', state} into a two-byte buffer: the bytes copied, 0 when
 * none is queued (never waits), -1 when there is no queue. */
QUERN_API int32_t TP_getTouchKey(uint8_t *key) QUERN_NOEXCEPT;

/* Input devices. */
/* 1 when the device's name is in buf (always terminated), else the negative ioctl result. */
QUERN_API int32_t get_input_name(int32_t fd, char *buf, int32_t len) QUERN_NOEXCEPT;
/* 1 when the device reports absolute axes, else 0. */
QUERN_API int32_t __is_abs_dev(int32_t fd) QUERN_NOEXCEPT;
/* 1 with the maxima of the x and y axes, else the negative ioctl result. */
QUERN_API int32_t get_input_max(int32_t fd, int32_t *xmax, int32_t *ymax) QUERN_NOEXCEPT;
/* Descriptor (read-only, non-blocking) of the first "/dev/event0".."/dev/event3" named so,
 * or -1. */
QUERN_API int32_t poll_input_by_name(const char *name) QUERN_NOEXCEPT;
/* Reads one input event into {type, code, value}; the record's size (16 on the board), or -1. */
QUERN_API int32_t input_read(uint32_t *event, int32_t fd) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif

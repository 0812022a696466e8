/* The face board: the device's front panel (keys, buttons, alarm inputs and output, LEDs,
 * backlights, door locks, card readers, light level) as one object per process. */
#ifndef QUERN_FACEBOARD_H
#define QUERN_FACEBOARD_H

#include <pthread.h>

#include <quern/defs.h>

QUERN_BEGIN_DECLS

/* Capabilities (128 bytes). */
typedef struct FaceBoardCaps {
  uint8_t alarmInNum;  /* number of alarm inputs */
  uint8_t alarmOutNum; /* number of alarm outputs */
  uint8_t reserved[126];
} FaceBoardCaps;

/* An input event: a key, a button, a light-level report (code 0x200, state the level). */
typedef struct FaceBoardInput {
  uint32_t code;
  uint32_t state; /* keys and buttons: 1 pressed or active, 0 released */
} FaceBoardInput;

/* An output request; the cycles (milliseconds) matter only for blinking outputs. */
typedef struct FaceBoardOutput {
  uint32_t code;
  uint32_t state; /* on/off, a level in percent or a colour number, by code */
  int16_t onCycle;
  int16_t offCycle;
} FaceBoardOutput;

/* A card read. */
typedef struct FaceBoardCard {
  char number[32]; /* hexadecimal text, two characters a byte, NUL-terminated */
  uint32_t attr0;
  uint32_t attr1;
  uint32_t attr2;
} FaceBoardCard;

/* Input codes. */
#define FB_IN_CALL_BUTTON 0xE9u
#define FB_IN_SECOND_BUTTON 0x83u
#define FB_IN_LIGHT_LEVEL 0x200u

/* Output codes. */
#define FB_OUT_KEY_BACKLIGHT 0x21u
#define FB_OUT_LED2 0x22u
#define FB_OUT_LED 0x23u
#define FB_OUT_MCU_KEY_BACKLIGHT 0x24u
#define FB_OUT_BLINK_LED 0x25u
#define FB_OUT_EXT_POWER 0x26u
#define FB_OUT_LED3 0x2Eu
#define FB_OUT_BACKLIGHT 0x200u
#define FB_OUT_CALL_LED 0x201u
#define FB_OUT_MIC_SWITCH 0x202u
#define FB_OUT_SELECT 0x204u

/* The object: 128 pointer-size words; word 0 is the private record, the others are operation
 * slots at fixed positions. A slot a board does not fill is null: test it before calling. */
typedef struct FaceBoard FaceBoard;
struct FaceBoard {
  void *priv;                                                       /* 0 */
  int32_t (*addRef)(FaceBoard *thiz);                               /* 1 */
  int32_t (*release)(FaceBoard *thiz);                              /* 2 */
  int32_t (*getCaps)(FaceBoard *thiz, FaceBoardCaps *caps);         /* 3 */
  /* Blocks until the alarm-input bitmap changes; a positive value. */
  int32_t (*readAlarm)(FaceBoard *thiz, uint32_t *bitmap);          /* 4 */
  int32_t (*writeAlarm)(FaceBoard *thiz, uint32_t *value);          /* 5 */
  void *slot6;                                                      /* 6 */
  /* Blocks until an input event; 0. */
  int32_t (*read)(FaceBoard *thiz, FaceBoardInput *input);          /* 7 */
  int32_t (*write)(FaceBoard *thiz, FaceBoardOutput *output);       /* 8 */
  int32_t (*probe)(FaceBoard *thiz);                                /* 9 */
  void *slot10_12[3];                                               /* 10-12 */
  /* Blocks until a card is read; 0. */
  int32_t (*readCard)(FaceBoard *thiz, FaceBoardCard *card);        /* 13 */
  /* open 1 releases the lock, 0 closes it. */
  int32_t (*openDoor)(FaceBoard *thiz, uint32_t doorIndex, uint32_t open); /* 14 */
  int32_t (*powerMiscDevice)(FaceBoard *thiz);                      /* 15 */
  void *slot16;                                                     /* 16 */
  int32_t (*readAnalogCaptureByPercent)(FaceBoard *thiz, int32_t channel, uint32_t *value); /* 17 */
  void *slot18_127[110];                                            /* 18-127 */
};

/* Argument of the PWM device's request 0xC0041801 on "/dev/pwm_gpio". */
typedef struct PwmRequest {
  uint32_t channel; /* 0 call LED, 1 infrared emitter, 3 display backlight */
  uint32_t period;
  uint32_t duty;
} PwmRequest;

/* Created mark of the face board: bit 0 of word 2. */
QUERN_API extern uint32_t g_obj_created_faceBoard[3];

/* Creates the face board of this product, or hands back the one that exists (no reference is
 * added). desc must not be null; it plays no further part. 0 or -1. */
QUERN_API int32_t createFaceBoard(void *desc, FaceBoard **board) QUERN_NOEXCEPT;

/* The private record is internal; these take it as an opaque pointer. */
QUERN_API int32_t FB_create(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
QUERN_API int32_t FB_delete(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
QUERN_API int32_t FB_addRef(FaceBoard *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t FB_release(FaceBoard *thiz) QUERN_NOEXCEPT;

/* ---- Door stations GSU310A, GSU320A, GSU310B, GSU320B, GSU310C and QWU500B ------------------ */

/* The last call-status LED request (its first 12 bytes are a FaceBoardOutput). */
typedef struct FaceBoardBlink {
  FaceBoardOutput output;
  uint8_t reserved[116];
} FaceBoardBlink;
QUERN_API extern FaceBoardBlink blink;

QUERN_API int32_t faceboard_create_gsu310(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
QUERN_API int32_t faceboard_read_gsu310(FaceBoard *thiz, FaceBoardInput *input) QUERN_NOEXCEPT;
QUERN_API int32_t faceboard_write_gsu310(FaceBoard *thiz, FaceBoardOutput *output) QUERN_NOEXCEPT;
QUERN_API int32_t faceboard_readalarm_gsu310(FaceBoard *thiz, uint32_t *bitmap) QUERN_NOEXCEPT;
QUERN_API int32_t faceboard_writealarm_gsu310(FaceBoard *thiz, uint32_t *value) QUERN_NOEXCEPT;
QUERN_API int32_t faceboard_probe_gsu310(FaceBoard *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t faceboard_readcard_gsu310(FaceBoard *thiz, FaceBoardCard *card) QUERN_NOEXCEPT;
QUERN_API int32_t faceboard_opendoor_gsu310(FaceBoard *thiz, uint32_t doorIndex,
                                            uint32_t open) QUERN_NOEXCEPT;

/* The light level averaged over five once-a-second readings of the video process's shared
 * memory: 0 with a level (at most 255), -1 while none is ready. */
QUERN_API int32_t get_brightness_bx(uint32_t *level) QUERN_NOEXCEPT;

/* ---- Door stations GSU480B, GSU730D and GSU470B of hardware version 1 --------------------- */

QUERN_API int32_t FB_createGsu480b(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
/* GSU480B, GSU470B: behind the front-panel MCU. */
QUERN_API int32_t FB_readGsu480b(FaceBoard *thiz, FaceBoardInput *input) QUERN_NOEXCEPT;
QUERN_API int32_t FB_writeGsu480b(FaceBoard *thiz, FaceBoardOutput *output) QUERN_NOEXCEPT;
QUERN_API int32_t FB_readAlarmGsu480b(FaceBoard *thiz, uint32_t *bitmap) QUERN_NOEXCEPT;
QUERN_API int32_t FB_writeAlarmGsu480b(FaceBoard *thiz, uint32_t *value) QUERN_NOEXCEPT;
QUERN_API int32_t FB_readCardGsu480b(FaceBoard *thiz, FaceBoardCard *card) QUERN_NOEXCEPT;
/* Lock message doorIndex * 2 + open; indexes of 16 and more are refused. */
QUERN_API int32_t FB_openDoorGsu480b(FaceBoard *thiz, uint32_t doorIndex, uint32_t open) QUERN_NOEXCEPT;
/* GSU730D: buttons, PWM, infrared presence and a two-line alarm output on GPIO lines. */
QUERN_API int32_t FB_readGsu730D(FaceBoard *thiz, FaceBoardInput *input) QUERN_NOEXCEPT;
QUERN_API int32_t FB_writeGsu730D(FaceBoard *thiz, FaceBoardOutput *output) QUERN_NOEXCEPT;
QUERN_API int32_t FB_readAlarmGsu730D(FaceBoard *thiz, uint32_t *bitmap) QUERN_NOEXCEPT;
QUERN_API int32_t FB_writeAlarmGsu730D(FaceBoard *thiz, uint32_t *value) QUERN_NOEXCEPT;
QUERN_API int32_t FB_readCardGsu730D(FaceBoard *thiz, FaceBoardCard *card) QUERN_NOEXCEPT;
QUERN_API int32_t FB_openDoorGsu730D(FaceBoard *thiz, uint32_t doorIndex, uint32_t open) QUERN_NOEXCEPT;

/* ---- Terminals BXU810, BXU820C and the adapter LXU830A ------------------------------------- */

QUERN_API int32_t FB_createBxu810(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
/* Stops and joins BXU810's two LED blink threads. */
QUERN_API int32_t faceboard_delete_bxu810(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
QUERN_API int32_t FB_readBxu810(FaceBoard *thiz, FaceBoardInput *input) QUERN_NOEXCEPT;
/* Codes 0x21, 0x22, 0x26, 0x200; any other is refused with -1. */
QUERN_API int32_t FB_writeBxu810(FaceBoard *thiz, FaceBoardOutput *output) QUERN_NOEXCEPT;
/* Returns 4 when the bitmap changes. */
QUERN_API int32_t FB_readAlarmBxu810(FaceBoard *thiz, uint32_t *bitmap) QUERN_NOEXCEPT;
/* Values below 32 go to the MCU (1); others are refused with 0. */
QUERN_API int32_t FB_writeAlarmBxu810(FaceBoard *thiz, uint32_t *value) QUERN_NOEXCEPT;
QUERN_API int32_t FB_readCardBxu810(FaceBoard *thiz, FaceBoardCard *card) QUERN_NOEXCEPT;
/* The lock message, sent up to 3 times until the MCU answers: 0, or -1. */
QUERN_API int32_t FB_openDoorBxu810(FaceBoard *thiz, uint32_t doorIndex, uint32_t open) QUERN_NOEXCEPT;

/* ---- Door station GSU900A ------------------------------------------------------------------ */

QUERN_API int32_t FB_createGsu900a(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
/* 8 alarm inputs, no output, bytes 12 and 13 set to 1 and 2. */
QUERN_API int32_t FB_getCapsGsu900a(FaceBoard *thiz, FaceBoardCaps *caps) QUERN_NOEXCEPT;
QUERN_API int32_t FB_readGsu900a(FaceBoard *thiz, FaceBoardInput *input) QUERN_NOEXCEPT;
QUERN_API int32_t FB_writeGsu900a(FaceBoard *thiz, FaceBoardOutput *output) QUERN_NOEXCEPT;
QUERN_API int32_t FB_readAlarmGsu900a(FaceBoard *thiz, uint32_t *bitmap) QUERN_NOEXCEPT;
QUERN_API int32_t FB_writeAlarmGsu900a(FaceBoard *thiz, uint32_t *value) QUERN_NOEXCEPT;
QUERN_API int32_t FB_readCardGsu900a(FaceBoard *thiz, FaceBoardCard *card) QUERN_NOEXCEPT;
QUERN_API int32_t FB_openDoorGsu900a(FaceBoard *thiz, uint32_t doorIndex, uint32_t open) QUERN_NOEXCEPT;

/* ---- Door station GSU540 ------------------------------------------------------------------- */

QUERN_API int32_t FB_create_gsu540(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
QUERN_API int32_t FB_read_gsu540(FaceBoard *thiz, FaceBoardInput *input) QUERN_NOEXCEPT;
QUERN_API int32_t FB_write_gsu540(FaceBoard *thiz, FaceBoardOutput *output) QUERN_NOEXCEPT;
/* Expander, analog-input channel 0 and MCU alarm bits; 6 when the bitmap changes, -1 when the
 * analog inputs give nothing (the caller calls again). */
QUERN_API int32_t FB_readAlarm_gsu540(FaceBoard *thiz, uint32_t *bitmap) QUERN_NOEXCEPT;
QUERN_API int32_t FB_writeAlarm_gsu540(FaceBoard *thiz, uint32_t *value) QUERN_NOEXCEPT;
QUERN_API int32_t FB_readCard_gsu540(FaceBoard *thiz, FaceBoardCard *card) QUERN_NOEXCEPT;
QUERN_API int32_t FB_openDoor_gsu540(FaceBoard *thiz, uint32_t doorIndex, uint32_t open) QUERN_NOEXCEPT;

/* ---- Indoor monitors RMU210, RMU205A, RMU205H, RMU330A, RMU340D, RMU330C, RMU660E ---------- */

#define FB_IN_HOOK_HIGH 0x84u /* handset hook switch line high; state the reading */
#define FB_IN_HOOK_LOW 0x85u  /* the line low; state 0 */

/* One hook-switch event waiting for read: the state word, then the code word. */
typedef struct FaceBoardHookEvent {
  uint32_t state;
  uint32_t code;
} FaceBoardHookEvent;
/* The hook-switch events queued by the audio thread: a ring of 4 (at most 3 wait unread; the
 * oldest goes first). */
QUERN_API extern FaceBoardHookEvent audio_input_queue[4];

QUERN_API int32_t faceboard_create_rmu2xx(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
/* RMU340D: stops and joins its blink thread. */
QUERN_API int32_t FB_delete_rmu2xx(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
/* Hook switch, RMU340D's call button, the five panel keys, the "i2ckey" key device. */
QUERN_API int32_t faceboard_read_rmu2xx(FaceBoard *thiz, FaceBoardInput *input) QUERN_NOEXCEPT;
/* RMU210, RMU205A, RMU205H, RMU660E: LEDs and the microphone switch on "/dev/dsp". */
QUERN_API int32_t faceboard_write_rmu2xx(FaceBoard *thiz, FaceBoardOutput *output) QUERN_NOEXCEPT;
/* RMU330A, RMU340D, RMU330C: the LED of code 0x25 (RMU340D blinks it). */
QUERN_API int32_t faceboard_write_rmu330a(FaceBoard *thiz, FaceBoardOutput *output) QUERN_NOEXCEPT;
/* Expander bits 3 and 4 and the six analog inputs; 6 when the bitmap changes. */
QUERN_API int32_t faceboard_readalarm_rmu2xx(FaceBoard *thiz, uint32_t *bitmap) QUERN_NOEXCEPT;
/* 0 or 1 on the alarm output: 1; other values -1. */
QUERN_API int32_t faceboard_writealarm_rmu2xx(FaceBoard *thiz, uint32_t *value) QUERN_NOEXCEPT;
QUERN_API int32_t faceboard_probe_rmu2xx(FaceBoard *thiz) QUERN_NOEXCEPT;

/* ---- Indoor monitor RMU280 and master station CSU100A -------------------------------------- */

QUERN_API int32_t faceboard_create_rmu280(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
QUERN_API int32_t faceboard_read_rmu280(FaceBoard *thiz, FaceBoardInput *input) QUERN_NOEXCEPT;
/* Code 0x25: the MCU's LED, waiting for its answer (-1 without one). */
QUERN_API int32_t faceboard_write_rmu280(FaceBoard *thiz, FaceBoardOutput *output) QUERN_NOEXCEPT;
QUERN_API int32_t faceboard_readalarm_rmu280(FaceBoard *thiz, uint32_t *bitmap) QUERN_NOEXCEPT;
QUERN_API int32_t faceboard_create_csu(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
QUERN_API int32_t faceboard_read_csu(FaceBoard *thiz, FaceBoardInput *input) QUERN_NOEXCEPT;
QUERN_API int32_t faceboard_write_csu(FaceBoard *thiz, FaceBoardOutput *output) QUERN_NOEXCEPT;

/* ---- Door stations GSU460C, GSU450C, GSU725 and GSU470B of hardware version 0 -------------- */

/* The blink thread of the call-status LED (its last start). */
QUERN_API extern pthread_t blink_thread_id;

/* Never fails; starts the blink thread (GSU725: also its key queue, "/tmp/vkey"). */
QUERN_API int32_t faceboard_create_gsu4xx(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
/* Stops and joins the blink thread. */
QUERN_API int32_t faceboard_delete_gsu4xx(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
/* GSU725: the buttons on lines 52 and 51, the light level, key events of its message queue. */
QUERN_API int32_t FB_readGsu7xx(FaceBoard *thiz, FaceBoardInput *input) QUERN_NOEXCEPT;
/* GSU725: the backlight and the call-status LED by PWM, in percent. */
QUERN_API int32_t FB_writeGsu7xx(FaceBoard *thiz, FaceBoardOutput *output) QUERN_NOEXCEPT;
/* GSU460C, GSU450C, GSU470B: the call button, the second button or key, the light level. */
QUERN_API int32_t faceboard_read_gsu4xx(FaceBoard *thiz, FaceBoardInput *input) QUERN_NOEXCEPT;
/* GSU460C, GSU450C, GSU470B: backlight, the two-colour call-status LED, the touch-key light. */
QUERN_API int32_t faceboard_write_gsu4xx(FaceBoard *thiz, FaceBoardOutput *output) QUERN_NOEXCEPT;
QUERN_API int32_t faceboard_probe_gsu4xx(FaceBoard *thiz) QUERN_NOEXCEPT;
/* The radio-card reader "/dev/mfrc522". */
QUERN_API int32_t faceboard_readcard_gsu4xx(FaceBoard *thiz, FaceBoardCard *card) QUERN_NOEXCEPT;
/* GPIO 57 = open (0 or 1; the index is not used). */
QUERN_API int32_t faceboard_opendoor_gsu4xx(FaceBoard *thiz, uint32_t doorIndex, uint32_t open) QUERN_NOEXCEPT;

/* ---- Indoor monitors RMU215, RMU265, RMU216, RMU660D, RMU670D, RMU270W, RMU275, the gateway
 * ZGW500A, the terminals TBC610D and TAC620A, the alarm panel QLM750A and GSU740D ------------ */

/* The alarm panel's keypad codes by MCU key byte 0 to 22. */
QUERN_API extern const uint8_t key_code_QLM750A[23];

QUERN_API int32_t FB_create_rmu215(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
/* Stops and joins the blink threads of RMU660D, RMU670D and RMU275. */
QUERN_API int32_t faceboard_delete_rmu215(FaceBoard *thiz, void *priv) QUERN_NOEXCEPT;
/* MCU keys, touch keys, the GPIO keys and QLM750A's button on line 52, by model. */
QUERN_API int32_t FB_readRmu215(FaceBoard *thiz, FaceBoardInput *input) QUERN_NOEXCEPT;
/* RMU270W: key events of the input device "i2ckey". */
QUERN_API int32_t faceboard_read_rmu270(FaceBoard *thiz, FaceBoardInput *input) QUERN_NOEXCEPT;
/* GSU740D: buttons on lines 37 and 51, the light level. */
QUERN_API int32_t FB_readGsu740d(FaceBoard *thiz, FaceBoardInput *input) QUERN_NOEXCEPT;
/* RMU275: touch keys, a repeated key not reported again. */
QUERN_API int32_t FB_readRmu275(FaceBoard *thiz, FaceBoardInput *input) QUERN_NOEXCEPT;
QUERN_API int32_t FB_writeRmu215(FaceBoard *thiz, FaceBoardOutput *output) QUERN_NOEXCEPT;
QUERN_API int32_t FB_writeRmu275(FaceBoard *thiz, FaceBoardOutput *output) QUERN_NOEXCEPT;
QUERN_API int32_t FB_writeQLM750A(FaceBoard *thiz, FaceBoardOutput *output) QUERN_NOEXCEPT;
/* MCU alarm bytes as they come; the expander, line 51 and infrared on some models: 1. */
QUERN_API int32_t FB_readAlarmRmu215(FaceBoard *thiz, uint32_t *bitmap) QUERN_NOEXCEPT;
/* RMU275: six channels of "/dev/dm365_ad", 6 when the bitmap changes. */
QUERN_API int32_t FB_readAlarmRmu275(FaceBoard *thiz, uint32_t *bitmap) QUERN_NOEXCEPT;
/* 0 or 1: 1 when set; a greater value gives 0. */
QUERN_API int32_t FB_writeAlarmRmu215(FaceBoard *thiz, uint32_t *value) QUERN_NOEXCEPT;
QUERN_API int32_t FB_writeAlarmRmu275(FaceBoard *thiz, uint32_t *value) QUERN_NOEXCEPT;
/* TBC610D, TAC620A, QLM750A: MCU card messages; the others -1 after 5 s. */
QUERN_API int32_t FB_readCardRmu215(FaceBoard *thiz, FaceBoardCard *card) QUERN_NOEXCEPT;
/* GSU740D: the radio-card reader "/dev/mfrc522". */
QUERN_API int32_t faceboard_readcard_gsu740d(FaceBoard *thiz, FaceBoardCard *card) QUERN_NOEXCEPT;
/* TBC610D, TAC620A, GSU740D: GPIO 57; the others -1. */
QUERN_API int32_t FB_openDoorRmu215(FaceBoard *thiz, uint32_t doorIndex, uint32_t open) QUERN_NOEXCEPT;
/* QLM750A: the MCU powers the extension module. */
QUERN_API int32_t FB_powerMiscDevice(FaceBoard *thiz) QUERN_NOEXCEPT;
/* QLM750A: the MCU's reading of ADC channel 0 or 1. */
QUERN_API int32_t FB_readAnalogCaptureByPercent(FaceBoard *thiz, int32_t channel, uint32_t *value) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif

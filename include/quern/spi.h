/* The front-panel MCU links: checksummed frames over "/dev/spi_mcu" (and "/dev/spi_mcu2" on the
 * alarm panel), a receive thread that queues each message in the FIFO of its type, the puts and
 * the non-blocking getters. */
#ifndef QUERN_SPI_H
#define QUERN_SPI_H

#include <quern/defs.h>
#include <quern/fifo.h>

QUERN_BEGIN_DECLS

/* Frame: magic, type, length, payload, checksum (the sum of all the bytes before it, mod 256). */
#define SPI_MSG_MAGIC 0x5A
#define SPI_RX_MAX_LENGTH 247  /* longest payload the receiver takes */
#define SPI2_RX_MAX_LENGTH 147 /* the same on the second link */

/* Message types. */
enum {
  CMD_RESOUND = 0,
  CMD_ALARM = 1,
  CMD_UART_DATA = 2,
  CMD_UART_CFG = 3,
  CMD_KEY = 4,
  CMD_CAN_DATA = 5,
  CMD_IC_CARD = 6,
  CMD_UNLOCK = 7,
  CMD_UPGRADE = 8,
  CMD_UPGRADE_DATA = 9,
  CMD_UPGRADE_STATE = 10,
  CMD_LED_DATA = 11,
  CMD_VERSION = 12,
  CMD_EXT_MODULE_POWER = 13,
  CMD_CARD_NUMBER = 14,
  CMD_RESET_BUTTON = 15,
  CMD_EXT_POWER = 16,
  CMD_ALARM_NUM = 17,
  CMD_SERIAL_EXTEND = 19,
  CMD_ADC = 20,
  CMD_BEEP = 23,
  CMD_IC_CARD_KEY = 25,
  CMD_MCU_SET = 34,
  CMD_FINGERPRINT = 64,
  CMD_UPGRADE_433MCU = 86,
  CMD_CARD_CONTROL = 128
};

/* A message as it is built and dumped. */
typedef struct SPI_MSG {
  uint8_t magic;
  uint8_t type;
  uint8_t length;
  uint8_t payload[256];
  uint8_t checksum;
} SPI_MSG;

/* Extension serial ports: a CMD_SERIAL_EXTEND payload starts with the port number. */
typedef struct SPI_COM_EXTEND {
  uint32_t port;
  uint32_t fifo_index;
} SPI_COM_EXTEND;

/* ---- First link ---------------------------------------------------------------------------- */

/* Receive FIFOs by message type (null for the types that are not queued), the two extension
 * ports' FIFOs and the 433 MHz upgrade channel's. Made by SPI_createRxThread, never freed. */
QUERN_API extern struct fifo *gpSpiRxFifo[35];
QUERN_API extern struct fifo *gpSpiRxFifoCom[2];
QUERN_API extern struct fifo *gpSpiRxFifoUpgrade433;
QUERN_API extern const SPI_COM_EXTEND gComExtendTable[2];

/* Opens the link, starts the receive thread and asks for the MCU's version; 0 at once when the
 * link is up already, -1 on failure. */
QUERN_API int32_t SPI_createRxThread(void) QUERN_NOEXCEPT;
/* 1 when the link is up. */
QUERN_API int32_t mcuIsInit(void) QUERN_NOEXCEPT;
/* The receive thread (never returns). */
QUERN_API void *SPI_rxThread(void *arg) QUERN_NOEXCEPT;
/* Dispatches one checked frame (magic, type, length, payload, checksum) of `size` bytes:
 * queues it, answers it or hands it on. 0, or -1 for a frame that is cut short. */
QUERN_API int32_t SPI_parseMsg(const uint8_t *frame, int32_t size) QUERN_NOEXCEPT;
/* Stores the checksum in the record and returns it; 255 for a null record. */
QUERN_API uint8_t SPI_calcSum(SPI_MSG *msg) QUERN_NOEXCEPT;
/* Sends one frame; returns length (also when the device write failed), -1 when length is
 * outside 0-255 or the payload is missing. */
QUERN_API int32_t SPI_send(uint8_t type, const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
/* Writes a record that carries its checksum in one write; the write's result. */
QUERN_API int32_t SPI_txMsg(const SPI_MSG *msg) QUERN_NOEXCEPT;
/* Deletes the network settings files and marks the network for reset in CMOS. */
QUERN_API void resetIp(void) QUERN_NOEXCEPT;

/* Getters: never wait. Framed types give one message (its length; 0 when none is queued), raw
 * types the bytes queued up to size, -1 for an unknown type. */
QUERN_API int32_t SPI_getData(int32_t type, uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_getResoundData(uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_getAlarmData(uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_getUartData(uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
/* Keys, then the reset button's short press as key 0xE9 state 1. */
QUERN_API int32_t SPI_getKeyData(uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_getCanData(uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_getIcData(uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_getLockData(uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_getLedData(uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_getVersionData(uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_getCardData(uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_getResetData(uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_getICCardKeyData(uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
/* Extension ports 3 and 4. */
QUERN_API int32_t SPI_extendUartGet(int32_t port, uint8_t *buf, int32_t size) QUERN_NOEXCEPT;

/* Puts: one frame of the type; the result is the length given. */
QUERN_API int32_t SPI_putResoundData(const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_putAlarmData(const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_putUartCfg(const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_putCanData(const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_putLockData(const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_putLedData(const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_putVersionData(const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_putExtPowerData(const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_putBeepData(const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_putICCardKeyData(const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_putMcusetData(const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_putFingerPrintData(const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_putCardData(const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
/* One byte: module * 4 + (state & 3). */
QUERN_API int32_t SPI_putExtModulePowerData(int32_t module, int32_t state) QUERN_NOEXCEPT;
/* The MCU's serial port, in frames of 128 bytes with 20 ms between them. */
QUERN_API int32_t SPI_putUartData(const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
/* Extension ports 3 and 4, in frames of the port byte and up to 128 data bytes. */
QUERN_API int32_t SPI_extendUartSend(int32_t port, const uint8_t *data, int32_t length) QUERN_NOEXCEPT;

/* Requests: the number of alarm inputs (-1 without an answer); the version (cached unless
 * refresh is non-zero; 0 or -1); an ADC channel (0 or 1) once the MCU has reported it. */
QUERN_API int32_t SPI_GetMcuAlarmNum(void) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_getMcuVersion(uint32_t *version, int32_t refresh) QUERN_NOEXCEPT;
QUERN_API int32_t SPI_getAdc(int32_t channel, uint32_t *value) QUERN_NOEXCEPT;
/* Empty a receive FIFO: by message type, or by serial channel (1 CAN, 2 UART, 3 and 4 the
 * extension ports). */
QUERN_API void SPI_clearData(int32_t type) QUERN_NOEXCEPT;
QUERN_API void SPI_clearUartBuf(int32_t port) QUERN_NOEXCEPT;

/* ---- Second link (alarm panel) -------------------------------------------------------------- */

QUERN_API extern struct fifo *gpSpi2RxFifoVer;
QUERN_API extern struct fifo *gpSpi2RxFifoUpgrade433;
QUERN_API extern struct fifo *gpSpi2RxFifoCom;
QUERN_API extern const SPI_COM_EXTEND gComExtend2Table[2];

QUERN_API int32_t SPI2_createRxThread(void) QUERN_NOEXCEPT;
QUERN_API int32_t mcu2IsInit(void) QUERN_NOEXCEPT;
QUERN_API void *SPI2_rxThread(void *arg) QUERN_NOEXCEPT;
QUERN_API int32_t SPI2_parseMsg(const uint8_t *frame, int32_t size) QUERN_NOEXCEPT;
QUERN_API uint8_t SPI2_calcSum(SPI_MSG *msg) QUERN_NOEXCEPT;
QUERN_API int32_t SPI2_send(uint8_t type, const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t SPI2_txMsg(const SPI_MSG *msg) QUERN_NOEXCEPT;
/* Types 12 and 86 framed, 19 (port 3) raw. */
QUERN_API int32_t SPI2_getData(int32_t type, uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t SPI2_extendUartSend(int32_t port, const uint8_t *data, int32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t SPI2_extendUartGet(int32_t port, uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API void SPI2_clearUartBuf(int32_t port) QUERN_NOEXCEPT;
QUERN_API int32_t SPI2_getMcuVersion(uint32_t *version, int32_t refresh) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif

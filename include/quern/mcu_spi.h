/* The door stations' own MCU link: the message device "/dev/mcu_spi", whose driver delivers and
 * takes whole frames (head 0x5A, type, payload length n, n payload bytes, one trailer byte). A
 * receive thread sorts incoming frames into FIFOs by type. */
#ifndef QUERN_MCU_SPI_H
#define QUERN_MCU_SPI_H

#include <quern/defs.h>
#include <quern/fifo.h>

QUERN_BEGIN_DECLS

#define MCU_SPI_FRAME_MAX 260 /* one read returns at most this much */

/* Receive FIFOs by message type; a null entry means the type is not wanted. */
QUERN_API extern struct fifo *g_fifo[35];
/* Card numbers of 4, 5 and 10 bytes. */
QUERN_API extern struct fifo *gCardFifo[3];

/* Allocates the receive FIFOs and starts the receive thread; 0 or -1. Callers set the link's
 * started flag first, so it runs once per process. */
QUERN_API int32_t mcu_spi_thread_create_gsu310(void) QUERN_NOEXCEPT;
/* Writes frame[2] + 4 bytes of a frame; opens the device on first use. The write's result or
 * -1. */
QUERN_API int32_t mcu_spi_write(const uint8_t *frame) QUERN_NOEXCEPT;

/* One frame of the type with len (at most 255) payload bytes: len, or the send's result when it
 * sent nothing. */
QUERN_API int32_t mcu_spi_put_uart_data(const uint8_t *data, int32_t len) QUERN_NOEXCEPT;
QUERN_API int32_t mcu_spi_put_mcuset_data(const uint8_t *data, int32_t len) QUERN_NOEXCEPT;
QUERN_API int32_t mcu_spi_put_iccardkey_data(const uint8_t *data, int32_t len) QUERN_NOEXCEPT;
QUERN_API int32_t mcu_spi_put_can_data(const uint8_t *data, int32_t len) QUERN_NOEXCEPT;
/* Wait (10 ms polls) until at least one byte of the serial tunnel or the CAN bus is queued;
 * up to len bytes, or -1. */
QUERN_API int32_t mcu_spi_get_uart_data(uint8_t *buf, int32_t len) QUERN_NOEXCEPT;
QUERN_API int32_t mcu_spi_get_can_data(uint8_t *buf, int32_t len) QUERN_NOEXCEPT;

/* The MCU's version, asked once and cached; 0 or -1. */
QUERN_API int32_t SPI_getMcuVersionAx(uint32_t *version) QUERN_NOEXCEPT;
/* Reprograms the MCU with a firmware image in 128-byte packets; 0 or -1. progress (may be null)
 * receives the image bytes sent so far after each acknowledged packet. */
QUERN_API int32_t upgradeMCU(const uint8_t *image, int32_t length, int32_t *progress) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif

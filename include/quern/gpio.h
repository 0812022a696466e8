/* GPIO lines of the SoC and the I2C port expander. */
#ifndef QUERN_GPIO_H
#define QUERN_GPIO_H

#include <quern/defs.h>

QUERN_BEGIN_DECLS

typedef struct GPIO GPIO;
struct GPIO {
  void *priv;
  int32_t (*addRef)(GPIO *thiz);
  int32_t (*release)(GPIO *thiz);
  int32_t (*open)(GPIO *thiz);
  int32_t (*close)(GPIO *thiz);
  /* Lines 0-103: the level; lines 104-111: the second bank's input word. */
  int32_t (*readBit)(GPIO *thiz, int32_t line);
  int32_t (*writeBit)(GPIO *thiz, int32_t line, int32_t value);
  int32_t (*setMode)(GPIO *thiz, int32_t line, int32_t mode);
  int32_t (*resetMode)(GPIO *thiz, int32_t line);
};

QUERN_API int32_t createGPIO(GPIO **gpio) QUERN_NOEXCEPT;

/* The process-wide GPIO object, made when the library is loaded. */
QUERN_API extern GPIO *pg_gpio;
/* Descriptor of the open GPIO device, -1 when closed. */
QUERN_API extern int32_t g_gpioId;

QUERN_API int32_t gpio_read_bit(int32_t line) QUERN_NOEXCEPT;
QUERN_API int32_t gpio_write_bit(int32_t line, int32_t value) QUERN_NOEXCEPT;
QUERN_API int32_t gpio_set_vclk(uint8_t value) QUERN_NOEXCEPT;

/* Expander lines 0-7. */
QUERN_API int32_t i2c_gpio_read_bit(int32_t line, uint8_t *value) QUERN_NOEXCEPT;
QUERN_API int32_t i2c_gpio_write_bit(int32_t line, int32_t value) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif

/* Product identity, the library's start-up and the hardware report. */
#ifndef QUERN_VER_H
#define QUERN_VER_H

#include <quern/defs.h>

QUERN_BEGIN_DECLS

/* The parsed identity; all zero before parsing. */
typedef struct dev_hwinfo_t {
  char product_model[32];
  uint16_t hwid_ver;             /* query 18 */
  uint16_t product_category;     /* 19 */
  uint16_t product_sub_category; /* 20 */
  uint16_t fvideo_chip;          /* 4: forward video chip */
  uint16_t dsp_chip;             /* 5 */
  uint16_t bvideo_chip;          /* 8: back video chip */
  uint16_t video_channel;        /* 1 */
  uint16_t analog_audio_mode;    /* 6 */
  uint16_t audio_in_channel;     /* 21: bit mask */
  uint16_t audio_out_channel;    /* 22: bit mask */
  uint16_t store_interface;      /* 9 */
  uint16_t cpu_count;            /* 23 */
  uint16_t cpu_clock_freq[8];    /* MHz */
  uint16_t alarm_mode;           /* 3 */
  uint16_t wireless_interface;   /* 11 */
  uint16_t hd_encode;            /* 12: hardware encode */
  uint16_t video_interface;      /* 14 */
  uint16_t net_interface;        /* 15 */
  uint16_t intelleg_analyse;     /* 16 */
  uint16_t hd_ver;               /* 13: hardware version */
  uint16_t spare;
} dev_hwinfo_t;

QUERN_API extern dev_hwinfo_t dev_hwinfo;
/* Set when parsing ends. */
QUERN_API extern dev_hwinfo_t *p_product_model;
/* The legacy hardware record. */
QUERN_API extern uint32_t g_dvr_hwinfo[20];
/* Names of g_dvr_hwinfo words 0 to 17; ends with a null entry. */
QUERN_API extern const char *const hwinfo_header[19];
/* Legacy product type, 0 for an identity in the current form. */
QUERN_API extern int32_t g_mw_product_type;
/* Set by dvr_hwid_info_new. */
QUERN_API extern int32_t dvr_hwinfo_new;

/* 1 when name is exactly the product model. */
QUERN_API int32_t IsModel(const char *name) QUERN_NOEXCEPT;
/* 1 when the model contains the family code. */
QUERN_API int32_t IsGsu(void) QUERN_NOEXCEPT;
QUERN_API int32_t IsRmu(void) QUERN_NOEXCEPT;
QUERN_API int32_t IsCsu(void) QUERN_NOEXCEPT;
QUERN_API int32_t IsBxu(void) QUERN_NOEXCEPT;
QUERN_API int32_t IsLxu(void) QUERN_NOEXCEPT;
QUERN_API int32_t IsQwu(void) QUERN_NOEXCEPT;
/* Hardware version tests. */
QUERN_API int32_t IsVer(int32_t ver) QUERN_NOEXCEPT;
QUERN_API int32_t IsVerMask(int32_t mask, int32_t ver) QUERN_NOEXCEPT;

QUERN_API int32_t get_dvr_hwinfo(int32_t code) QUERN_NOEXCEPT;
QUERN_API int32_t get_product_type(void) QUERN_NOEXCEPT;
QUERN_API int32_t get_hwinfo_version(void) QUERN_NOEXCEPT;
QUERN_API int32_t get_hwinfo_channel(void) QUERN_NOEXCEPT;
QUERN_API int32_t get_hwinfo_product(void) QUERN_NOEXCEPT;
/* Copies the 32 bytes of the model name, zero-padded. */
QUERN_API int32_t get_hwinfo_product_name(char *name) QUERN_NOEXCEPT;
QUERN_API int32_t dvr_info_version(void) QUERN_NOEXCEPT;
QUERN_API int32_t switch_audio_ch4(void) QUERN_NOEXCEPT;
QUERN_API int32_t VideoSwitchTVMonitor(void) QUERN_NOEXCEPT;
QUERN_API int32_t get_hwinfo_function(void) QUERN_NOEXCEPT;

/* Parses the identity; run once at load. */
QUERN_API void dvr_info_init(void) QUERN_NOEXCEPT;
/* The load-time routine; the loader runs it before anything else of the library. */
QUERN_API void libquern_init(void) QUERN_NOEXCEPT;

/* The hardware report on standard output. */
QUERN_API int32_t show_dvr_info(void) QUERN_NOEXCEPT;
/* The device identifier as hexadecimal text; size at least 32. */
QUERN_API int32_t StrDVRID(char *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t dvr_hwid_info_new(void) QUERN_NOEXCEPT;
/* 1 when name occurs in the boot parameter, 0 when not, -1 without the parameter. */
QUERN_API int32_t check_product_type(const char *name) QUERN_NOEXCEPT;
QUERN_API int32_t check_fvideo_chip(const char *name) QUERN_NOEXCEPT;
QUERN_API int32_t get_audio_info(int32_t direction) QUERN_NOEXCEPT;

/* I2C probes on an open bus: 0 when the device acknowledges, -1 otherwise. */
QUERN_API int32_t I2cRtcProbe(int32_t fd, int32_t addr, int32_t reg) QUERN_NOEXCEPT;
QUERN_API int32_t I2cAddrProbe(int32_t fd, int32_t addr, int32_t reg) QUERN_NOEXCEPT;
/* 1 when the small-RAM real-time clock answers on "/dev/i2c-0". */
QUERN_API int32_t isSmallRamRtc(void) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif

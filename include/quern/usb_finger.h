/* The USB fingerprint module's transport: the module is a SCSI device of type 5 behind the SCSI
 * generic driver ("/dev/sg*"). Every module command is a small packet with a CRC-16 carried to it as
 * the data of the vendor command 0x86; its answer comes back as the data of the vendor command
 * 0x85. A module that stops answering is power-cycled through GPIO lines 61 and 63. */
#ifndef QUERN_USB_FINGER_H
#define QUERN_USB_FINGER_H

#include <scsi/sg.h>

#include <quern/defs.h>
#include <quern/fingerprint.h>

QUERN_BEGIN_DECLS

#define USB_FINGER_DATA_BUF_SZ 0x12000 /* every answer and image part lands here */
#define USB_FINGER_CMD_BUF_SZ 64
#define USB_FINGER_SENSE_SZ 16
#define USB_FINGER_IMAGE_SZ 0x12000 /* 256 x 288, one byte a pixel */
#define USB_FINGER_TEMPLATE_SZ 810
#define USB_FINGER_PACKET_HEAD 17  /* bytes before a packet's data */
#define USB_FINGER_DATA_MAX 1023   /* data bytes of one command packet */
#define USB_FINGER_SCSI_TYPE 5

/* One open module. */
typedef struct UsbFingerDev {
  int32_t fd; /* the open SCSI generic node, -1 when closed */
  int32_t opened;
  int32_t imageReady; /* an image uploaded by finger detection waits to be used */
  sg_io_hdr_t *io;
  uint8_t *dataBuf;  /* USB_FINGER_DATA_BUF_SZ */
  uint8_t *cmdBuf;   /* USB_FINGER_CMD_BUF_SZ */
  uint8_t *imageBuf; /* USB_FINGER_IMAGE_SZ: the last finger image */
  uint8_t *senseBuf; /* USB_FINGER_SENSE_SZ */
  char moduleName[20];
  char version[20];
  uint32_t capacity; /* template places */
  uint8_t sn[4];
  int32_t mode; /* the operation in progress */
  /* The command block of this device's requests. */
  uint8_t cdb[16];
  uint8_t cdbLen;
  /* imageBuf holds a finger image not yet handed out. */
  uint8_t imageHeld;
} UsbFingerDev;

/* Sense data as the SCSI primary commands define it, fixed or descriptor format. */
typedef struct UsbFingerSense {
  uint8_t responseCode;
  uint8_t senseKey;
  uint8_t asc;
  uint8_t ascq;
  uint8_t byte4;
  uint8_t byte5;
  uint8_t byte6;
  uint8_t additionalLength;
} UsbFingerSense;

/* CRC-16 with polynomial 0x1021, MSB first. */
QUERN_API extern const uint16_t CRC16Table[256];

/* The descriptor of the first "/dev/sg*" node of the SCSI type, or -1. */
QUERN_API int32_t search_file_path(int32_t type) QUERN_NOEXCEPT;
/* A zeroed request with interface 'S', timeout 4000 ms and flags 2; NULL when out of memory. */
QUERN_API sg_io_hdr_t *sg_init_io_hdr(void) QUERN_NOEXCEPT;
QUERN_API void sg_destroy_io_hdr(sg_io_hdr_t *io) QUERN_NOEXCEPT;
/* A 6-byte command block: opSize is opcode * 256 + 6; count 1-256 (256 as 0). 0 or -1. */
QUERN_API int32_t sg_build_cdb(uint8_t *cdb, int32_t opSize, uint32_t lba, uint32_t count) QUERN_NOEXCEPT;
/* Points the device's request at its command block and at the data buffer (choice 0) or the
 * command buffer (1); data to the device is copied there, otherwise length bytes of it are zeroed.
 * 0, or -1 for another choice or a length larger than the buffer. */
QUERN_API int32_t sg_build_sgio_hdr(UsbFingerDev *dev, int32_t direction, const uint8_t *data, uint32_t length,
                                    int32_t choice) QUERN_NOEXCEPT;
/* Issues the request: 0, or the negative category of the failure. */
QUERN_API int32_t sg_execute_sgio_hdr(UsbFingerDev *dev) QUERN_NOEXCEPT;
/* Builds and issues one command. */
QUERN_API int32_t WR_Cmd(UsbFingerDev *dev, int32_t direction, const uint8_t *data, uint32_t length, int32_t choice,
                         int32_t opSize) QUERN_NOEXCEPT;
QUERN_API int32_t sg_err_category(const sg_io_hdr_t *io) QUERN_NOEXCEPT;
QUERN_API int32_t sg_err_category_sub(int32_t unused, int32_t scsiStatus, int32_t hostStatus, int32_t driverStatus,
                                      const uint8_t *sense, int32_t senseLen) QUERN_NOEXCEPT;
QUERN_API int32_t sg_err_category_sense(const uint8_t *sense, int32_t senseLen) QUERN_NOEXCEPT;
/* 1 when the bytes are sense data (filling out), else 0. */
QUERN_API int32_t sg_scsi_normalize_sense(const uint8_t *sense, int32_t senseLen, UsbFingerSense *out) QUERN_NOEXCEPT;
QUERN_API void sg_set_xfer_data(sg_io_hdr_t *io, void *data, uint32_t length) QUERN_NOEXCEPT;
QUERN_API void sg_set_sense_data(sg_io_hdr_t *io, uint8_t *sense, uint32_t length) QUERN_NOEXCEPT;
QUERN_API void dump_cdb(const uint8_t *cdb, int32_t length) QUERN_NOEXCEPT;
QUERN_API void dump_buf(const uint8_t *buf, int32_t length, const char *label) QUERN_NOEXCEPT;
/* A command packet of id with n data bytes (0-1023) in buf, which holds 19 + n bytes. 0 or -1. */
QUERN_API int32_t Construct_Cmd_XferBuf(uint8_t *buf, uint16_t id, const uint8_t *data, int32_t n) QUERN_NOEXCEPT;
/* Reads an answer of length bytes into the data buffer, retrying time-outs and busy answers every
 * 200 ms within timeout ms, and checks its CRC. 0 or negative. */
QUERN_API int32_t Read_packet(UsbFingerDev *dev, int32_t length, int32_t timeout) QUERN_NOEXCEPT;
/* Power-cycles the module, finds it again and reads its parameter table. 0 or more on success. */
QUERN_API int32_t reset_device_by_power(UsbFingerDev *dev) QUERN_NOEXCEPT;

/* ---- The module's operations (the slots of FingerPrint) ------------------------------------ */

/* Opens the module of "TBC610D" and "TAC620A": the first type-5 node that answers its
 * parameter-table request, searched six times 2 s apart. */
QUERN_API int32_t createFingerPrint_usb(void *desc, FingerPrint **fingerPrint) QUERN_NOEXCEPT;
QUERN_API int32_t BRxAlg_addRef(FingerPrint *thiz) QUERN_NOEXCEPT;
/* The last release closes the module; images and templates left in its buffers are wiped. */
QUERN_API int32_t BRxAlg_release(FingerPrint *thiz) QUERN_NOEXCEPT;
/* Waits (ten polls 500 ms apart) for a finger and makes its template in character buffer n:
 * 0, -1 or a negative transport result. */
QUERN_API int32_t BRxAlg_collect(FingerPrint *thiz, int32_t buffer) QUERN_NOEXCEPT;
QUERN_API int32_t BRxAlg_compose(FingerPrint *thiz) QUERN_NOEXCEPT;
/* Stores buffer 1 under the first free index (data->id). A finger stored already gives -1 with
 * data->id its index. */
QUERN_API int32_t BRxAlg_insert(FingerPrint *thiz, FingerPrintData *data) QUERN_NOEXCEPT;
QUERN_API int32_t BRxAlg_remove(FingerPrint *thiz, int32_t index) QUERN_NOEXCEPT;
QUERN_API int32_t BRxAlg_removeAll(FingerPrint *thiz) QUERN_NOEXCEPT;
/* The template stored under index into buf (size above 809): 810 or -1. */
QUERN_API int32_t BRxAlg_find(FingerPrint *thiz, int32_t index, int32_t size, uint8_t *buf) QUERN_NOEXCEPT;
/* Slot 9: the places of the parameter table; -1 when there are none. */
QUERN_API int32_t BRxAlg_getCapacity(FingerPrint *thiz, int32_t *capacity) QUERN_NOEXCEPT;
/* Slot 10: the number of stored templates. */
QUERN_API int32_t BRxAlg_getSize(FingerPrint *thiz, int32_t *size) QUERN_NOEXCEPT;
/* Waits for a finger (until stopped) and searches it: 0 with the index in data->id; -3 when
 * stopped, -1, or -4 when the module failed and could not be power-cycled. With data->data of
 * FINGERPRINT_IMAGE_SIZE bytes or more, the image is copied there too. */
QUERN_API int32_t BRxAlg_read(FingerPrint *thiz, FingerPrintData *data) QUERN_NOEXCEPT;
/* Writes a template of 1 to 810 bytes under the first free index (data->id). */
QUERN_API int32_t BRxAlg_insertData(FingerPrint *thiz, FingerPrintData *data) QUERN_NOEXCEPT;
/* Waits (until stopped) for a finger and takes its image: 0, or -1. */
QUERN_API int32_t BRxAlg_isFingerPresent(FingerPrint *thiz) QUERN_NOEXCEPT;
/* The template of character buffer 1: 810, -2 for a buffer below 810 bytes, or -1. */
QUERN_API int32_t BRxAlg_getChar(FingerPrint *thiz, int32_t size, uint8_t *buf) QUERN_NOEXCEPT;
/* Ends the wait of collect, read or isFingerPresent in another thread: 0, or -1 when none waits. */
QUERN_API int32_t BRxAlg_stopOperation(FingerPrint *thiz) QUERN_NOEXCEPT;
/* The last finger image (FINGERPRINT_IMAGE_SIZE bytes), once: 0 or -1 when none is held. */
QUERN_API int32_t BRxAlg_getFingerImage(FingerPrint *thiz, uint8_t *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t BRxAlg_getDevinfo(FingerPrint *thiz, FingerPrintDevInfo *info) QUERN_NOEXCEPT;
QUERN_API int32_t BRxAlg_getImageInfo(FingerPrint *thiz, FingerPrintImageInfo *info) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif

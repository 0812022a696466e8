// Product identity from the boot environment's HWID, the model tests, the library's start-up and
// the hardware report.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <unistd.h>

#include <quern/env.h>
#include <quern/gpio.h>
#include <quern/ver.h>

#include "misc/ver.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/i2c.h"
#include "platform/platform.h"

#ifndef QUERN_BUILD_DATE
// The build can pass its own values for these three; the fixed fall-backs have the shape of
// __DATE__ and __TIME__ but give the same output at every build.
#define QUERN_BUILD_DATE "Jan  1 1970"
#endif
#ifndef QUERN_BUILD_TIME
#define QUERN_BUILD_TIME "00:00:00"
#endif
#ifndef QUERN_SVN_NUM
#define QUERN_SVN_NUM 8433
#endif

// The identity in use, filled by dvr_info_init from either form of the HWID or from the legacy
// record. Everything in it is zero before that.
dev_hwinfo_t dev_hwinfo;
// Null until dvr_info_init has settled on an identity, then the address of dev_hwinfo. It points
// at a global, so nobody may free it.
dev_hwinfo_t* p_product_model = nullptr;
// Words of a legacy identity. They stay zero when the HWID has the current, colon-separated form,
// so readers of these words must cope with zeros on such a device.
uint32_t g_dvr_hwinfo[20];
int32_t g_mw_product_type = 0;
// Result of the last dvr_hwid_info_new call: 1 when the HWID parameter could not be read, 0 when
// it could.
int32_t dvr_hwinfo_new = 0;
// Labels of the first 18 words of g_dvr_hwinfo, at the same indexes. The closing null lets a loop
// stop without knowing the length.
const char* const hwinfo_header[19] = {
    "[product_type]",      "[video_channel]",  "[audio_channel]",     "[alarm_mode]",
    "[fvideo_chip]",       "[dsp_chip]",       "[analog_audio_mode]", "[talkback]",
    "[bvideo_chip]",       "[store_interface]", "[matrix]",           "[wireless_interface]",
    "[hd_encode]",         "[hd_ver]",         "[video_interface]",   "[net_interface]",
    "[intelleg_analyse]",  "[hwinfo_ver]",     nullptr,
};

namespace quern::ver {
namespace {

// Word indexes of g_dvr_hwinfo.
enum Word {
  // The order is that of hwinfo_header and of codes 0 to 17 in get_dvr_hwinfo, so a change here
  // must be made in all three. Words 18 and 19 exist in the array but have no index here.
  kProductType = 0, kVideoChannel = 1, kAudioChannel = 2, kAlarmMode = 3, kFvideoChip = 4,
  kDspChip = 5, kAnalogAudio = 6, kTalkback = 7, kBvideoChip = 8, kStoreInterface = 9,
  kMatrix = 10, kWireless = 11, kHdEncode = 12, kHdVer = 13, kVideoInterface = 14,
  kNetInterface = 15, kIntellegAnalyse = 16, kHwinfoVer = 17,
};

// The record's 16-bit fields after the model name, in order: the current identity's elements
// walk over them. Slot 11 is cpu_count, 12 to 19 the clocks.
constexpr size_t kSlots = 28;
// A list of clocks moves the slot position on by this many even when it names fewer than eight, so
// the elements after it keep their places.
constexpr size_t kClockSlots = 9;  // cpu_count and the eight clocks
// Slots 0 to 10. A pointer to member cannot name one element of cpu_clock_freq, which is why the
// record is split into two tables with the clocks handled between them.
constexpr uint16_t dev_hwinfo_t::*kBefore[] = {
    &dev_hwinfo_t::hwid_ver,         &dev_hwinfo_t::product_category,
    &dev_hwinfo_t::product_sub_category, &dev_hwinfo_t::fvideo_chip,
    &dev_hwinfo_t::dsp_chip,         &dev_hwinfo_t::bvideo_chip,
    &dev_hwinfo_t::video_channel,    &dev_hwinfo_t::analog_audio_mode,
    &dev_hwinfo_t::audio_in_channel, &dev_hwinfo_t::audio_out_channel,
    &dev_hwinfo_t::store_interface,
};
// Slots 20 to 27, again in the order of the HWID's elements. Swapping two entries sends values to
// the wrong fields without any error.
constexpr uint16_t dev_hwinfo_t::*kAfter[] = {
    &dev_hwinfo_t::alarm_mode,      &dev_hwinfo_t::wireless_interface, &dev_hwinfo_t::hd_encode,
    &dev_hwinfo_t::video_interface, &dev_hwinfo_t::net_interface,      &dev_hwinfo_t::intelleg_analyse,
    &dev_hwinfo_t::hd_ver,          &dev_hwinfo_t::spare,
};
// 11 slots before, 9 for the count and clocks and 8 after make 28.
static_assert(std::size(kBefore) == 11 && 11 + kClockSlots + std::size(kAfter) == kSlots);
// 32 bytes for the model name and 56 for the slots: a field added to the record stops the build
// until the tables account for it.
static_assert(sizeof(dev_hwinfo_t) == 32 + 2 * kSlots);

// Writes one numbered slot: 3 goes to fvideo_chip, 11 to cpu_count, 12 to the first clock, 20 to
// alarm_mode. A number of 28 or more is ignored.
void set_slot(dev_hwinfo_t& info, size_t i, uint16_t v) {
  if (i < 11)
    info.*kBefore[i] = v;
  else if (i == 11)
    info.cpu_count = v;
  else if (i < 20)
    info.cpu_clock_freq[i - 12] = v;
  else if (i < kSlots)
    info.*kAfter[i - 20] = v;
}

// The row number is the key: type n is found at index n - 1, so rows must not be reordered or
// removed. Types 1 to 12 have category 1 and 13 to 20 category 2. Types 21 to 32 have the flag
// set, so their name is looked up in the product definition and the one listed here serves as the
// fall-back.
const LegacyProduct kLegacy[32] = {
    {"LGC-C01", 1, false}, {"LGC-C02", 1, false}, {"LGC-C03", 1, false}, {"LGC-C04", 1, false},
    {"LGC-C05", 1, false}, {"LGC-C06", 1, false}, {"LGC-C07", 1, false}, {"LGC-C08", 1, false},
    {"LGC-C09", 1, false}, {"LGC-C10", 1, false}, {"LGC-C11", 1, false}, {"LGC-C12", 1, false},
    {"LGC-S13", 2, false}, {"LGC-S14", 2, false}, {"LGC-S15", 2, false}, {"LGC-S16", 2, false},
    {"LGC-S17", 2, false}, {"LGC-S18", 2, false}, {"LGC-S19", 2, false}, {"LGC-S20", 2, false},
    {"LGC-R21", 0, true},  {"LGC-R22", 0, true},  {"LGC-R23", 0, true},  {"LGC-R24", 0, true},
    {"LGC-R25", 0, true},  {"LGC-R26", 0, true},  {"LGC-R27", 0, true},  {"LGC-R28", 0, true},
    {"LGC-R29", 0, true},  {"LGC-R30", 0, true},  {"LGC-R31", 0, true},  {"LGC-R32", 0, true},
};

// Names too long for the field are cut, so a terminator always remains. The source needs no
// terminator, as only len bytes are read, but it must not lie inside product_model, which is
// cleared before the copy.
void copy_model(dev_hwinfo_t& info, const char* name, size_t len) {
  len = std::min(len, sizeof info.product_model - 1);
  std::memset(info.product_model, 0, sizeof info.product_model);
  std::memcpy(info.product_model, name, len);
}

}  // namespace

Build build() { return {QUERN_BUILD_DATE, QUERN_BUILD_TIME, QUERN_SVN_NUM}; }

// Type 0 and types above 32 have no row and give null; 1 gives the first row and 32 the last.
const LegacyProduct* legacy_product(uint32_t type) {
  return type >= 1 && type <= 32 ? &kLegacy[type - 1] : nullptr;
}

// Reads "model:v1:v2:...", with each value in hex. For example "X:1:3" gives model X, hwid_ver 1
// and product_category 3. Elements missing at the end leave their fields zero, and a null text
// leaves the whole record zero.
void parse_current_hwid(const char* text, dev_hwinfo_t& info) {
  info = {};
  if (!text) return;
  const char* colon = std::strchr(text, ':');
  // Without a colon the whole text becomes the model and the loop below does not run.
  copy_model(info, text, colon ? static_cast<size_t>(colon - text) : std::strlen(text));
  size_t at = 0;  // next slot
  int element = 0;
  // colon marks the separator before the element being read; it turns null once the last element
  // has been cut out.
  while (colon) {
    const char* start = colon + 1;
    colon = std::strchr(start, ':');
    std::string item(start, colon ? static_cast<size_t>(colon - start) : std::strlen(start));
    ++element;
    if (at >= kSlots) break;  // no room left in the record
    // The twelfth element is a clock list even with a single value and no '_'. An element holding
    // '_' is treated as a list wherever it stands.
    if (element == 12 || item.find('_') != std::string::npos) {
      size_t from = 0;
      // "258_1F4" is cut into 0x258 and 0x1F4, giving cpu_count 2 and clocks 600 and 500. The test
      // includes item.size() so that the part after the last '_' is seen; from then passes the end
      // and the loop stops.
      while (from <= item.size()) {
        size_t end = item.find('_', from);
        if (end == std::string::npos) end = item.size();
        std::string v = item.substr(from, end - from);
        // Empty parts do not count as a CPU, and values past the eighth are dropped because the
        // array is full.
        if (!v.empty() && info.cpu_count < 8) {
          info.cpu_clock_freq[info.cpu_count] =
              static_cast<uint16_t>(std::strtol(v.c_str(), nullptr, 16));
          ++info.cpu_count;
        }
        from = end + 1;
      }
      // With the list as twelfth element the position goes from 11 to 20, so the thirteenth
      // element lands in alarm_mode.
      at += kClockSlots;
    } else {
      // An empty or non-hex element becomes 0 but still uses up its slot, so "::" can skip a
      // field. Values wider than 16 bits lose their upper part.
      set_slot(info, at++, static_cast<uint16_t>(std::strtol(item.c_str(), nullptr, 16)));
    }
  }
}

// Takes the name from the first line of the form Device : "name". name is written only on success,
// and cap must be at least 1 because one byte goes to the terminator.
bool read_product_definition(const char* path, char* name, size_t cap) {
  FILE* f = platform::fopen(path, "r");
  if (!f) {
    QERROR(stderr, "open %s \n", path);
    return false;
  }
  // A line of more than 127 characters arrives in pieces, and each piece is searched by itself.
  char line[128];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    const char* device = std::strstr(line, "Device");
    if (!device) continue;
    const char* colon = std::strchr(device, ':');
    if (!colon) continue;
    // The search for the opening quote starts after the colon, so quotes around the word Device
    // itself do no harm. The closing quote is the last one on the line.
    const char* open = std::strchr(colon, '"');
    const char* close = std::strrchr(line, '"');
    // An empty name puts close right after open, and a lone quote makes the two equal; both are
    // skipped and the search goes on with the next line.
    if (!open || close <= open + 1) continue;
    size_t len = std::min(static_cast<size_t>(close - open - 1), cap - 1);
    std::memcpy(name, open + 1, len);
    name[len] = 0;
    found = true;
  }
  std::fclose(f);
  return found;
}

// words is written only for Ok. magic is written once a full record has been read, so it can be
// shown for BadMagic but means nothing for NoFile or Short.
LegacyRecord read_legacy_record(const char* path, uint32_t words[20], uint32_t* magic) {
  int fd = platform::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LegacyRecord::NoFile;
  // Four bytes of magic and twenty words of four bytes each; a shorter read is refused as a whole.
  uint8_t raw[84];
  ssize_t n = platform::read(fd, raw, sizeof raw);
  platform::close(fd);
  if (n != static_cast<ssize_t>(sizeof raw)) return LegacyRecord::Short;
  // Builds the word from its bytes, lowest first, so the result does not depend on the processor's
  // byte order: 01 02 00 00 gives 0x201.
  auto le32 = [&](size_t at) {
    return uint32_t(raw[at]) | uint32_t(raw[at + 1]) << 8 | uint32_t(raw[at + 2]) << 16 |
           uint32_t(raw[at + 3]) << 24;
  };
  *magic = le32(0);
  if (*magic != kLegacyMagic) return LegacyRecord::BadMagic;
  // "[hwinfo_ver]" counts the record's valid bytes.
  uint8_t* record = raw + 4;
  // The count must be read before the clearing below, which can wipe the word that holds it.
  uint32_t valid = le32(4 + 4 * kHwinfoVer);
  // A count of 72 clears words 18 and 19. One of 68 or less also clears the count itself, so the
  // caller then sees 0 as version. With 80 or more nothing is cleared, and the test keeps 80 -
  // valid from wrapping round.
  if (valid < 80) std::memset(record + valid, 0, 80 - valid);
  for (int i = 0; i < 20; ++i) words[i] = le32(4 + 4 * i);
  return LegacyRecord::Ok;
}

}  // namespace quern::ver

using namespace quern;
using namespace quern::ver;

namespace {

// One bit for each channel: 4 gives 0xF and 0 gives 0. From 16 on the result fills the 16-bit
// field, and the test also keeps the shift below the word's width, beyond which it is undefined.
uint32_t low_mask(uint32_t n) { return n >= 16 ? 0xFFFF : (1u << n) - 1; }

// Fills dev_hwinfo from a legacy record and names the product.
void derive_from_legacy() {
  // Relies on dev_hwinfo having been cleared: a legacy identity has no hwid_ver, sub-category or
  // CPU clocks, and those fields are not written here. The 32-bit words are narrowed to 16 bits.
  const uint32_t* w = g_dvr_hwinfo;
  dev_hwinfo_t& d = dev_hwinfo;
  // A record without a channel count is taken as 32 channels.
  d.video_channel = w[kVideoChannel] ? static_cast<uint16_t>(w[kVideoChannel]) : 32;
  // The record holds a number of channels but these fields hold a mask, the same for both
  // directions.
  d.audio_in_channel = d.audio_out_channel = static_cast<uint16_t>(low_mask(w[kAudioChannel]));
  d.fvideo_chip = static_cast<uint16_t>(w[kFvideoChip]);
  d.dsp_chip = static_cast<uint16_t>(w[kDspChip]);
  d.bvideo_chip = static_cast<uint16_t>(w[kBvideoChip]);
  d.analog_audio_mode = static_cast<uint16_t>(w[kAnalogAudio]);
  d.store_interface = static_cast<uint16_t>(w[kStoreInterface]);
  d.alarm_mode = static_cast<uint16_t>(w[kAlarmMode]);
  d.wireless_interface = static_cast<uint16_t>(w[kWireless]);
  d.hd_encode = static_cast<uint16_t>(w[kHdEncode]);
  d.video_interface = static_cast<uint16_t>(w[kVideoInterface]);
  d.net_interface = static_cast<uint16_t>(w[kNetInterface]);
  d.intelleg_analyse = static_cast<uint16_t>(w[kIntellegAnalyse]);
  d.hd_ver = static_cast<uint16_t>(w[kHdVer]);

  // An unlisted type keeps the name "unknow" and category 0. A listed one gets its row's name, or
  // the defined name when the row asks for it and one is found.
  const LegacyProduct* p = legacy_product(w[kProductType]);
  char defined[sizeof d.product_model] = {0};
  const char* name = "unknow";
  uint16_t category = 0;
  if (p) {
    name = p->name;
    category = p->category;
    if (p->product_definition && read_product_definition(kProductDefinition, defined, sizeof defined))
      name = defined;
  }
  // name may point into the local buffer, so it is copied out before the function returns.
  copy_model(d, name, std::strlen(name));
  d.product_category = category;
}

// No identity, as at load.
const quern::state::Registrar kReset{{.forget = [] {
  // dvr_info_init leaves dvr_hwinfo_new alone and does not null p_product_model, so both have to
  // be put back here.
  dev_hwinfo = {};
  p_product_model = nullptr;
  std::memset(g_dvr_hwinfo, 0, sizeof g_dvr_hwinfo);
  g_mw_product_type = 0;
  dvr_hwinfo_new = 0;
}}};

}  // namespace

extern "C" {

void dvr_info_init(void) noexcept try {
  // Cleared first so that a repeated call keeps nothing of an earlier identity in fields the new
  // one does not set.
  dev_hwinfo = {};
  std::memset(g_dvr_hwinfo, 0, sizeof g_dvr_hwinfo);
  g_mw_product_type = 0;

  char hwid[128] = {0};
  if (get_armboot_para("HWID", hwid, sizeof hwid) != 0) {
    std::perror("get hwid \n");
  } else if (std::strchr(hwid, ':')) {
    // A colon marks the current form. The return leaves g_dvr_hwinfo at zero, so product type,
    // talkback and matrix read as 0 from here on.
    parse_current_hwid(hwid, dev_hwinfo);
    p_product_model = &dev_hwinfo;
    return;
  } else {
    QPLAIN("not found new hwid");
  }

  // Reached with a HWID that has no colon or could not be read. Such a text is one hex number:
  // "0000000800000001" gives type 1 in the low half and 8 video channels in the high half. Text
  // that is no number gives type 0.
  char legacy[28] = {0};
  if (get_armboot_para("HWID", legacy, sizeof legacy) == 0) {
    unsigned long long v = std::strtoull(legacy, nullptr, 16);
    g_dvr_hwinfo[kProductType] = static_cast<uint32_t>(v);
    g_dvr_hwinfo[kVideoChannel] = static_cast<uint32_t>(v >> 32);
    g_mw_product_type = static_cast<int32_t>(g_dvr_hwinfo[kProductType]);
  } else {
    QERROR(stderr, "get hwid err\n");
    QERROR(stderr, "get_armboot_para\n");
    // The stored record is tried only when the boot environment has no HWID. A failure is logged
    // and leaves the words zero, which the step below turns into product "unknow" with 32 video
    // channels.
    uint32_t words[20], magic = 0;
    switch (read_legacy_record(kLegacyRecord, words, &magic)) {
      case LegacyRecord::Ok: std::memcpy(g_dvr_hwinfo, words, sizeof words); break;
      case LegacyRecord::NoFile: QERROR(stderr, "open %s", kLegacyRecord); break;
      case LegacyRecord::Short: QERROR(stderr, "read %s", kLegacyRecord); break;
      case LegacyRecord::BadMagic: QERROR(stderr, "MAGIC error: %x\n", magic); break;
    }
  }
  derive_from_legacy();
  p_product_model = &dev_hwinfo;
} QUERN_CATCH()

void libquern_init(void) noexcept try {
  const Build b = build();
  QINFO("\nlibquern.so Build time: %s at %s.\n", b.date, b.time);
  QINFO("SVN NUM: %d.\n", b.svn);
  dvr_info_init();
  // A further call renews the identity but keeps the GPIO device already held, as creating another
  // would replace the pointer others use.
  if (pg_gpio) {
    QERROR(stderr, "init pg_gpio");
    return;
  }
  // Without the GPIO device pg_gpio stays null: the library goes on, and every user of a GPIO
  // line fails with its own error instead of calling through it.
  int32_t ret = createGPIO(&pg_gpio);
  // Both failures are only logged. The function returns nothing, so a caller learns of them by
  // testing pg_gpio.
  if (ret != 0)
    QERROR(stderr, "create pg_gpio ret");
  else if (!pg_gpio)
    QERROR(stderr, "create pg_gpio");
} QUERN_CATCH()

int32_t IsModel(const char* name) noexcept try {
  if (!name) return 0;
  // Counting stops one past the field's size, which is enough to tell that a name is too long
  // without reading it to its end.
  size_t len = strnlen(name, sizeof dev_hwinfo.product_model + 1);
  if (len > sizeof dev_hwinfo.product_model) {
    QERROR(stderr, "product model too long\n");
    return 0;
  }
  // The whole name must match, not just its start: "LGC-C0" is not the model "LGC-C01".
  return std::strncmp(name, dev_hwinfo.product_model, sizeof dev_hwinfo.product_model) == 0 &&
         len == strnlen(dev_hwinfo.product_model, sizeof dev_hwinfo.product_model);
} QUERN_CATCH(0)

static int32_t has_family(const char* code) {
  // One byte longer than the field and zeroed, so strstr finds an end even if the model fills the
  // field completely.
  char model[sizeof dev_hwinfo.product_model + 1] = {0};
  std::memcpy(model, dev_hwinfo.product_model, sizeof dev_hwinfo.product_model);
  // The code counts anywhere in the model name, not only at its start.
  return std::strstr(model, code) != nullptr;
}

// These tests look at the model name alone and give 0 until dvr_info_init has set it.
int32_t IsGsu(void) noexcept try { return has_family("GSU"); } QUERN_CATCH(0)
int32_t IsRmu(void) noexcept try { return has_family("RMU"); } QUERN_CATCH(0)
int32_t IsCsu(void) noexcept try { return has_family("CSU"); } QUERN_CATCH(0)
int32_t IsBxu(void) noexcept try { return has_family("BXU"); } QUERN_CATCH(0)
int32_t IsLxu(void) noexcept try { return has_family("LXU"); } QUERN_CATCH(0)
int32_t IsQwu(void) noexcept try { return has_family("QWU"); } QUERN_CATCH(0)

int32_t IsVer(int32_t ver) noexcept try { return dev_hwinfo.hd_ver == ver; } QUERN_CATCH(0)
int32_t IsVerMask(int32_t mask, int32_t ver) noexcept try { return (dev_hwinfo.hd_ver & mask) == ver; } QUERN_CATCH(0)

int32_t get_dvr_hwinfo(int32_t code) noexcept try {
  // Codes 0 to 17 follow the word indexes of g_dvr_hwinfo; from 18 on they name fields found only
  // in dev_hwinfo. Codes 0, 2, 7, 10 and 17 read the legacy words directly.
  const dev_hwinfo_t& d = dev_hwinfo;
  switch (code) {
    case 0: return static_cast<int32_t>(g_dvr_hwinfo[kProductType]);
    case 1: return d.video_channel;
    // The channel number, not the mask given by codes 21 and 22. Zero is reported as 32, which is
    // also what a current-form identity gives.
    case 2: return g_dvr_hwinfo[kAudioChannel] ? static_cast<int32_t>(g_dvr_hwinfo[kAudioChannel]) : 32;
    case 3: return d.alarm_mode;
    case 4: return d.fvideo_chip;
    case 5: return d.dsp_chip;
    case 6: return d.analog_audio_mode;
    case 7: return static_cast<int32_t>(g_dvr_hwinfo[kTalkback]);
    case 8: return d.bvideo_chip;
    case 9: return d.store_interface;
    case 10: return static_cast<int32_t>(g_dvr_hwinfo[kMatrix]);
    case 11: return d.wireless_interface;
    case 12: return d.hd_encode;
    case 13: return d.hd_ver;
    case 14: return d.video_interface;
    case 15: return d.net_interface;
    case 16: return d.intelleg_analyse;
    case 17: return static_cast<int32_t>(g_dvr_hwinfo[kHwinfoVer]);
    case 18: return d.hwid_ver;
    case 19: return d.product_category;
    case 20: return d.product_sub_category;
    case 21: return d.audio_in_channel;
    case 22: return d.audio_out_channel;
    case 23: return d.cpu_count;
    default:
      QERROR(stderr, "invalid dvr info cmd\n");
      return -1;
  }
} QUERN_CATCH(-1)

int32_t get_product_type(void) noexcept try { return get_dvr_hwinfo(0); } QUERN_CATCH(-1)
int32_t get_hwinfo_version(void) noexcept try { return get_dvr_hwinfo(13) & 0xFF; } QUERN_CATCH(-1)
int32_t get_hwinfo_channel(void) noexcept try { return get_dvr_hwinfo(1) & 0xFF; } QUERN_CATCH(-1)
int32_t get_hwinfo_product(void) noexcept try { return get_dvr_hwinfo(0) & 0xFF; } QUERN_CATCH(-1)

int32_t get_hwinfo_product_name(char* name) noexcept try {
  if (!name) return -1;
  // The full field length is written whatever the name's length, so the caller's buffer must be at
  // least as large as product_model.
  constexpr size_t kLen = sizeof dev_hwinfo.product_model;
  size_t n = strnlen(dev_hwinfo.product_model, kLen);
  std::memcpy(name, dev_hwinfo.product_model, n);
  std::memset(name + n, 0, kLen - n);
  return 0;
} QUERN_CATCH(-1)

int32_t dvr_info_version(void) noexcept try { return 0; } QUERN_CATCH(-1)
int32_t switch_audio_ch4(void) noexcept try { return 0; } QUERN_CATCH(-1)
int32_t VideoSwitchTVMonitor(void) noexcept try { return 0; } QUERN_CATCH(-1)
int32_t get_hwinfo_function(void) noexcept try { return 0; } QUERN_CATCH(-1)

}  // extern "C"

// ---- Hardware report -----------------------------------------------------------------------

namespace {

using Names = std::initializer_list<std::pair<int, const char*>>;

// The name of a code, or "unknow: <code>" (`unknown` holds the form).
std::string code_name(int code, Names names, const char* unknown = "unknow: %d") {
  // The first matching pair wins. The unknown text is used as a printf format and so must take
  // exactly one int.
  for (auto& [c, n] : names)
    if (c == code) return n;
  char buf[32];
  std::snprintf(buf, sizeof buf, unknown, code);
  return buf;
}

constexpr const char* kStars = "**********************************************************************";

// Sends the register number as one write message (flags 0) with no data after it. 0 means the
// transfer went through, so a device answered at addr.
int32_t i2c_probe(int32_t fd, int32_t addr, uint8_t* reg, uint16_t len) {
  i2c_msg msg{static_cast<uint16_t>(addr), 0, len, reg};
  return platform::i2c_rdwr(fd, &msg, 1) < 0 ? -1 : 0;
}

// 1 when name occurs in the boot parameter, 0 when not, -1 without the parameter (warned by the
// caller).
int32_t check_boot_text(const char* param, const char* name, bool* missing) {
  char value[128] = {0};
  *missing = get_armboot_para(param, value, sizeof value) != 0;
  if (*missing) return -1;
  // Any occurrence counts, so "12" is found in "312", and an empty name is found in every value.
  return std::strstr(value, name) != nullptr;
}

}  // namespace

extern "C" {

// Prints the identity as it stands without loading it, so dvr_info_init must have run. The result
// is that of the last printf: its character count, or a negative value on failure.
int32_t show_dvr_info(void) noexcept try {
  const dev_hwinfo_t& d = dev_hwinfo;
  // Each call returns a temporary string that lives until the end of the printf statement, so its
  // c_str() may be passed straight in but not kept.
  auto s = [](int code, Names names) { return code_name(code, names); };
  std::printf("%s\n", kStars);
  std::printf("|                      SYSTEM INFO                                       \n");
  std::printf("|\tproduct_model:\t\t\t%s\n", d.product_model);
  std::printf("|\thwid_ver:\t\t        %d\n", get_dvr_hwinfo(18));
  std::printf("|\tproduct_category:\t  \t%s\n",
              s(get_dvr_hwinfo(19), {{1, "IPCAM"}, {2, "VIDEO SERVER"}, {3, "DVR"}, {4, "GSU"}}).c_str());
  std::printf("|\tproduct_sub_category:\t\t%d\n", get_dvr_hwinfo(20));
  std::printf("|\tforward video chip:\t\t%s\n",
              s(get_dvr_hwinfo(4), {{1, "CMOS_MODULE"}, {2, "TVP5150"}, {3, "AR0130"}, {4, "reserved4"},
                                    {5, "reserved5"}, {6, "CXD4103_ICX405AK"}, {7, "MT9M034"},
                                    {8, "IMX036"}, {9, "reserved9"}, {10, "MT9P006"}, {11, "OV7720"},
                                    {12, "AD9920"}, {13, "AD9979"}, {14, "AD9949"}, {15, "IMX122"}})
                  .c_str());
  std::printf("|\tDSP chip:\t\t        %s\n",
              s(get_dvr_hwinfo(5), {{1, "hi3510"}, {2, "hi3511"}, {3, "dm6441"}, {4, "dm6446"},
                                    {5, "dm365"}, {6, "dm368"}, {7, "dm6448"}, {8, "st710x"},
                                    {9, "dm8148"}})
                  .c_str());
  std::printf("|\tback video chip:\t\t%s\n",
              s(get_dvr_hwinfo(8), {{0, "no chip"}, {1, "tw2835"}, {2, "pnx1700"}, {3, "dm6441"},
                                    {4, "dm365"}, {5, "dm368"}})
                  .c_str());
  std::printf("|\tvideo_channel:\t\t\t%d\n", get_dvr_hwinfo(1));
  std::printf("|\tanalog audio mode:\t\t%s\n",
              s(get_dvr_hwinfo(6), {{0, "no audio"}, {1, "TW2835"}, {2, "TLV320 right channel"},
                                    {3, "TW2815"}})
                  .c_str());
  std::printf("|\taudio_in_channel:\t        0x%x\n", get_dvr_hwinfo(21));
  std::printf("|\taudio_out_channel:\t        0x%x\n", get_dvr_hwinfo(22));
  std::printf("|\tstore interface:\t\t%s\n",
              s(get_dvr_hwinfo(9), {{0, "no device"}, {1, "USB"}, {2, "PATA"}, {3, "SATA"}, {4, "SDIO"}})
                  .c_str());
  int cpus = get_dvr_hwinfo(23);
  std::printf("|\tcpu_count:\t                %d\n", cpus);
  // The array has eight places, so the loop stops there whatever the count says.
  for (int i = 0; i < std::min(cpus, 8); ++i)
    std::printf("|\tcpu_clock_freq[%d]:              %dMHz\n", i, d.cpu_clock_freq[i]);
  std::printf("|\talarm_mode:\t\t        %s\n",
              s(get_dvr_hwinfo(3), {{1, "ALARM_4IN_1OUT"}, {2, "ALARM_8IN_2OUT"},
                                    {3, "ALARM_16IN_4OUT"}, {4, "ALARM_RS485"}})
                  .c_str());
  std::printf("|\twireless interface:\t\t%s\n",
              s(get_dvr_hwinfo(11), {{0, "no device"}, {1, "SPI"}, {2, "USB"}, {3, "SDIO"}}).c_str());
  std::printf("|\thardware encode:\t\t%s\n",
              s(get_dvr_hwinfo(12), {{0, "no device"}, {1, "CPLD"}, {2, "encode chip"}}).c_str());
  std::printf("|\tvideo_interface:       \t\t%s\n",
              s(get_dvr_hwinfo(14), {{0, "no device"}, {1, "HD-SDI"}, {2, "FIDDI"}, {3, "HDMI"},
                                     {4, "BNC"}, {5, "SDI_BNC"}})
                  .c_str());
  std::printf("|\tnet_interface:                  %s\n",
              code_name(get_dvr_hwinfo(15),
                        {{0, "Ethernet"}, {1, "Ethernet_FIBER"}, {2, "EPON"}, {3, "ETHERNET_RJ45_FDDI"}},
                        "unknow %d")
                  .c_str());
  std::printf("|\tintelleg_analyse:            \t%s\n", get_dvr_hwinfo(16) ? "Yes" : "No");
  std::printf("|\thardware version:\t\t%d\n", get_dvr_hwinfo(13));
  return std::printf("%s\n", kStars);
} QUERN_CATCH(-1)

int32_t StrDVRID(char* buf, int32_t size) noexcept try {
  if (!buf || size < 32) {
    // The caller's buffer is printed only as far as it says it reaches.
    QERROR(stderr, "parameter error,pdvrid=%.*s, len=%d\n", buf ? std::max(size, 0) : 6,
           buf ? buf : "(null)", size);
    return -1;
  }
  // Words are printed highest index first. Type 0x15 with 4 video channels gives
  // "0000000400000015", the same digits as a legacy HWID. A HWID from the boot environment leaves
  // the version word 0 and so takes the short form.
  const uint32_t* w = g_dvr_hwinfo;
  // A 32-byte buffer keeps the terminator: the long form is cut to 31 characters there.
  if (w[kHwinfoVer] < 9)
    std::snprintf(buf, static_cast<size_t>(size), "%08x%08x", w[1], w[0]);
  else
    std::snprintf(buf, static_cast<size_t>(size), "%8x%08x%08x%08x", w[3], w[2], w[1], w[0]);
  return 0;
} QUERN_CATCH(-1)

int32_t dvr_hwid_info_new(void) noexcept try {
  char value[128];
  // Tells only whether the parameter could be read; whether its text has the current or the legacy
  // form is not looked at.
  dvr_hwinfo_new = get_armboot_para("HWID", value, sizeof value) == 0 ? 0 : 1;
  return dvr_hwinfo_new;
} QUERN_CATCH(-1)

int32_t check_product_type(const char* name) noexcept try {
  if (!name) return -1;
  bool missing;
  // The result is -1 both for a null name, without a message, and for a missing parameter, with
  // the warning below.
  int32_t r = check_boot_text("[product_type]", name, &missing);
  if (missing) QWARN("Get product error\n");
  return r;
} QUERN_CATCH(-1)

int32_t check_fvideo_chip(const char* name) noexcept try {
  if (!name) return -1;
  bool missing;
  int32_t r = check_boot_text("[fvideo_chip]", name, &missing);
  if (missing) QWARN("Get product error\n");
  return r;
} QUERN_CATCH(-1)

int32_t get_audio_info(int32_t direction) noexcept try {
  uint32_t type = g_dvr_hwinfo[kProductType];
  // Type 6 always gives 1, and type 8 does unless its forward video chip is 15; that case goes on
  // to the talkback word.
  if (type == 6 || (type == 8 && get_dvr_hwinfo(4) != 15)) return 1;
  if (direction != 0 && direction != 1) return 1;
  uint32_t t = g_dvr_hwinfo[kTalkback];
  // Talkback 4 gives 1 for direction 1 and 0 for direction 0, and talkback 5 the reverse. Zero
  // gives 0 for both, other values 1.
  if (direction == 1) return t != 0 && t != 5;
  return t != 0 && t != 4;
} QUERN_CATCH(0)

int32_t I2cRtcProbe(int32_t fd, int32_t addr, int32_t reg) noexcept try {
  // Only the low eight bits of reg are sent.
  uint8_t b = static_cast<uint8_t>(reg);
  return i2c_probe(fd, addr, &b, 1);
} QUERN_CATCH(-1)

int32_t I2cAddrProbe(int32_t fd, int32_t addr, int32_t reg) noexcept try {
  // A two-byte register number, high byte first: 0x1234 goes out as 0x12, 0x34.
  uint8_t b[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
  return i2c_probe(fd, addr, b, 2);
} QUERN_CATCH(-1)

int32_t isSmallRamRtc(void) noexcept try {
  constexpr const char* kBus = "/dev/i2c-0";
  int fd = platform::open(kBus, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    QERROR(stdout, "Open device %s fail!\n", kBus);
    return -1;
  }
  // Both numbers are decimal: address 0x32 and register 0x10. An answer gives 1, none gives 0, and
  // -1 is kept for a bus that cannot be opened.
  int32_t r = I2cRtcProbe(fd, 50, 16);
  platform::close(fd);
  return r == 0 ? 1 : 0;
} QUERN_CATCH(-1)

}  // extern "C"

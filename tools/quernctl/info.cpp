// quernctl info: the library's hardware report of the product it identified.
#include <cerrno>
#include <cstring>
#include <string>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// The report's fields by the library's query codes, named as the identity record names them.
struct Field {
  // The name is the JSON key and the code is what get_dvr_hwinfo() takes, so a new row in either
  // table adds a member with no other change.
  const char* name;
  int code;
};
// Two tables because the cpu_clock_freq array sits between them in the JSON; the order of the rows
// is the order of the members.
constexpr Field kBefore[] = {
    {"hwid_ver", 18},         {"product_category", 19},  {"product_sub_category", 20}, {"fvideo_chip", 4},
    {"dsp_chip", 5},          {"bvideo_chip", 8},        {"video_channel", 1},         {"analog_audio_mode", 6},
    {"audio_in_channel", 21}, {"audio_out_channel", 22}, {"store_interface", 9},       {"cpu_count", 23},
};
constexpr Field kAfter[] = {
    {"alarm_mode", 3},      {"wireless_interface", 11}, {"hd_encode", 12}, {"video_interface", 14},
    {"net_interface", 15},  {"intelleg_analyse", 16},   {"hd_ver", 13},
};

// strnlen stops at the array's size, so a model that fills product_model with no terminating zero
// is still read within the array.
std::string model() {
  return std::string(dev_hwinfo.product_model, strnlen(dev_hwinfo.product_model, sizeof dev_hwinfo.product_model));
}

void answer_json() {
  quern::tools::Json j;
  j.object().field("product_model", model());
  for (const Field& f : kBefore) j.field(f.name, get_dvr_hwinfo(f.code));
  j.key("cpu_clock_freq").array();
  // Code 23 is the cpu_count row of kBefore. The smaller of that count and 8 ends the loop: a
  // count of 2 gives two clocks, 12 gives eight, and zero or less an empty array.
  for (int i = 0; i < get_dvr_hwinfo(23) && i < 8; ++i) j.value(static_cast<unsigned>(dev_hwinfo.cpu_clock_freq[i]));
  j.end();
  for (const Field& f : kAfter) j.field(f.name, get_dvr_hwinfo(f.code));
  quernctl::answer(j.end());
}

quernctl::Registrar info(5, [](CLI::App& app) {
  app.add_subcommand("info", "print the hardware report (model, chips, interfaces, versions)")
      ->callback([] {
        // fail() appends the text of a non-zero errno, and a missing identity is no system error.
        errno = 0;
        // Without an identity the library names the product "unknow".
        if (model().empty() || model() == "unknow")
          return quernctl::set_status(quernctl::fail("info: the board has no identity (no HWID in its boot environment)"));
        if (quernctl::json()) return answer_json();
        int32_t r = 0;
        // show_dvr_info() prints its report itself, so the text has to be captured, and its result
        // comes back through r. The JSON answer reads the fields directly and leaves before this.
        std::string report = quernctl::capture_library_output([&r] { r = show_dvr_info(); });
        if (r < 0) return quernctl::set_status(quernctl::fail("info: cannot print the report"));
        quernctl::answer_text(report);
      });
});

}  // namespace

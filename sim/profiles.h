// Product profiles of the virtual board: each product model with the HWID that identifies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quern::sim {

struct Profile {
  std::string model;
  // The hardware version the HWID carries (its low four bits are the board variant).
  int hw_version = 0;
  // The boot environment's HWID entry (current form "MODEL:hex:..." or a legacy number).
  std::string hwid;
  std::string ethaddr;
  // The real-time clock with the small RAM answers at I2C address 50 on "/dev/i2c-0".
  bool small_ram_rtc = false;
  // A legacy identity kept in the record file "/mnt/mtdblock1" (twenty words: product type,
  // video channels, ..., word 13 the hardware version) instead of a HWID; empty: none.
  std::vector<uint32_t> legacy_record = {};
};

// One profile for every product model, then the legacy-identity profiles ("LGC-C06" and those
// of the 3G products, usb_wiring.cpp).
const std::vector<Profile>& profiles();
// The model's profile at its default hardware version.
const Profile* find_profile(std::string_view model);
// The model's profile at a hardware version its family describes; nullopt for an unknown model
// or a version its family does not have.
std::optional<Profile> find_profile(std::string_view model, int hw_version);

// The hardware versions of a legacy profile, lowest first; empty for any other model.
std::vector<int> legacy_versions(std::string_view model);

// A current-form HWID: the model, then nineteen hexadecimal numbers (docs/identity.md).
struct HwidFields {
  unsigned category = 4, sub_category = 1, fvideo_chip = 2, dsp_chip = 5, bvideo_chip = 0;
  unsigned video_channel = 1, analog_audio = 2, audio_in = 1, audio_out = 1, store = 0;
  std::vector<unsigned> cpu_mhz = {297};
  unsigned alarm_mode = 0, wireless = 0, hd_encode = 0, video_interface = 0, net_interface = 0;
  unsigned intelleg_analyse = 0, hd_ver = 0;
};
std::string make_hwid(const std::string& model, const HwidFields& f);

}  // namespace quern::sim

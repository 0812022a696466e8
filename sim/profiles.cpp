/*
 * Builds the identities that boards can take: a hardware string or a record, a hardware version
 * and a network address. The table is made once from two lists, one for current models and one for
 * legacy ones, with the first version of each model as its default. Looking up a model alone gives
 * a pointer into the table; asking for a version gives a copy, built afresh when it is not the
 * default. A model's position in its list sets the last byte of its address, so inserting or
 * moving an entry changes the addresses of others.
 */
#include "profiles.h"

#include <algorithm>
#include <cstdio>

#include "families/family.h"

namespace quern::sim {

// Joins the model and its fields with colons, in lower-case hex without padding. The fields have
// no names, so their order is the format and must not change.
std::string make_hwid(const std::string& model, const HwidFields& f) {
  std::string s = model;
  auto add = [&](unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, ":%x", v);
    s += b;
  };
  for (unsigned v : {1u, f.category, f.sub_category, f.fvideo_chip, f.dsp_chip, f.bvideo_chip,
                     f.video_channel, f.analog_audio, f.audio_in, f.audio_out, f.store})
    add(v);
  s += ':';
  // All clocks share one field, joined by underscores: 432 and 300 give "1b0_12c". With no clocks
  // the field stays empty but keeps its colon, so the fields after it do not shift.
  for (size_t i = 0; i < f.cpu_mhz.size(); ++i) {
    char b[16];
    std::snprintf(b, sizeof b, i ? "_%x" : "%x", f.cpu_mhz[i]);
    s += b;
  }
  for (unsigned v : {f.alarm_mode, f.wireless, f.hd_encode, f.video_interface, f.net_interface,
                     f.intelleg_analyse, f.hd_ver})
    add(v);
  return s;
}

namespace {

// Product category codes of the identity: 4 is the door stations'; the others are this
// board's own numbering of the families.
unsigned category_of(const std::string& model) {
  static const std::pair<const char*, unsigned> families[] = {
      {"GSU", 4}, {"RMU", 5}, {"CSU", 6}, {"BXU", 7}, {"LXU", 7},
      {"QWU", 8}, {"TBC", 9}, {"TAC", 9}, {"QLM", 10}, {"ZGW", 11},
  };
  // Only the first three letters count, so "GSU310A" gives 4; a model of no listed family gives 0.
  for (auto& [code, cat] : families)
    if (model.compare(0, 3, code) == 0) return cat;
  return 0;
}

Profile current(const std::string& model, int index, int hw_version) {
  HwidFields f;
  f.category = category_of(model);
  f.hd_ver = static_cast<unsigned>(hw_version);
  if (model.compare(0, 3, "RMU") == 0 || model.compare(0, 3, "CSU") == 0) {
    f.dsp_chip = 6;  // dm368
    f.cpu_mhz = {0x1B0};
  }
  char mac[18];
  // The index is printed in hex, so the tenth model ends in 0a. The buffer holds exactly 17
  // characters and the terminator, which fits an index up to 255.
  std::snprintf(mac, sizeof mac, "00:1a:2b:3c:00:%02x", index);
  return {model, hw_version, make_hwid(model, f), mac, false};
}

const char* const kModels[] = {
      "BXU810",  "BXU820C", "CSU100A", "GSU310A", "GSU310B", "GSU310C", "GSU320A", "GSU320B",
      "GSU450C", "GSU460C", "GSU470B", "GSU480B", "GSU540",  "GSU725",  "GSU730D", "GSU740D",
      "GSU900A", "LXU830A", "QLM750A", "QWU500B", "RMU205A", "RMU205H", "RMU210",  "RMU215",
      "RMU216",  "RMU265",  "RMU270W", "RMU275",  "RMU280",  "RMU330A", "RMU330C", "RMU340D",
      "RMU660D", "RMU660E", "RMU670D", "TAC620A", "TBC610D", "ZGW500A",
};

// Legacy identities: a product type and video channels in the HWID, or (with hardware versions)
// the record file. Types 1, 6, 10, 12, 20, 25, 29 and 30 cover every kind of 3G supply.
struct Legacy {
  const char* model;
  uint32_t type;
  uint32_t channels;
  std::vector<int> versions;  // from the record file; {0}: a HWID
};

const std::vector<Legacy>& legacy_models() {
  static const std::vector<Legacy> all = {
      {"LGC-C06", 6, 4, {0}},  {"LGC-C01", 1, 1, {0}},  {"LGC-C10", 10, 1, {0}}, {"LGC-C12", 12, 1, {1, 3}},
      {"LGC-S20", 20, 1, {0}}, {"LGC-R25", 25, 1, {0}}, {"LGC-R29", 29, 1, {0}}, {"LGC-R30", 30, 1, {0}},
  };
  return all;
}

const Legacy* legacy(std::string_view model) {
  for (const Legacy& l : legacy_models())
    if (l.model == model) return &l;
  return nullptr;
}

Profile legacy_profile(const Legacy& l, int index, int hw_version) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "00:1a:2b:3c:01:%02x", index);
  Profile p{l.model, hw_version, "", mac, false};
  // A version list of just 0 marks a model identified by a HWID; any other list selects the
  // record, which carries the version.
  if (l.versions != std::vector<int>{0}) {
    p.legacy_record.assign(20, 0);
    p.legacy_record[0] = l.type;
    p.legacy_record[1] = l.channels;
    p.legacy_record[13] = static_cast<uint32_t>(hw_version);
    p.legacy_record[17] = 80;  // the record's valid bytes
  } else {
    char hwid[20];
    // Channels come first, then the type, eight hex digits each: type 6 with 4 channels gives
    // "0000000400000006".
    std::snprintf(hwid, sizeof hwid, "%08x%08x", l.channels, l.type);
    p.hwid = hwid;
  }
  if (l.type == 6) p.ethaddr = "00:1a:2b:3c:00:ff";
  return p;
}

std::vector<Profile> make_profiles() {
  std::vector<Profile> all;
  int index = 1;
  // hardware_versions() must give at least one version for each listed model, because front() on
  // an empty vector is undefined.
  for (const char* m : kModels) all.push_back(current(m, index++, hardware_versions(m).front()));
  // Counting can restart because legacy addresses differ from the current ones in the byte before
  // the last.
  index = 1;
  for (const Legacy& l : legacy_models()) all.push_back(legacy_profile(l, index++, l.versions.front()));
  return all;
}

}  // namespace

const std::vector<Profile>& profiles() {
  // Built on first use and not changed afterwards, so pointers from find_profile() stay good until
  // the program exits.
  static const std::vector<Profile> all = make_profiles();
  return all;
}

const Profile* find_profile(std::string_view model) {
  for (auto& p : profiles())
    if (p.model == model) return &p;
  return nullptr;
}

std::vector<int> legacy_versions(std::string_view model) {
  const Legacy* l = legacy(model);
  return l ? l->versions : std::vector<int>{};
}

std::optional<Profile> find_profile(std::string_view model, int hw_version) {
  const Profile* p = find_profile(model);
  if (!p) return std::nullopt;
  if (hw_version == p->hw_version) return *p;
  if (const Legacy* l = legacy(model)) {
    if (std::find(l->versions.begin(), l->versions.end(), hw_version) == l->versions.end()) return std::nullopt;
    // The index is worked out from the entry's place in the list, so another version keeps the
    // model's address: LGC-C12 is at offset 3 and gets 4, as in make_profiles().
    return legacy_profile(*l, static_cast<int>(l - legacy_models().data()) + 1, hw_version);
  }
  std::vector<int> versions = hardware_versions(model);
  if (std::find(versions.begin(), versions.end(), hw_version) == versions.end()) return std::nullopt;
  int index = 1;
  // Counts from 1 in list order, as make_profiles() does, so the address again matches the default
  // version's.
  for (const char* m : kModels) {
    if (model == m) return current(m, index, hw_version);
    ++index;
  }
  return std::nullopt;
}

}  // namespace quern::sim

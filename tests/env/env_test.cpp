/*
 * Tests the boot environment against a virtual flash: lookups, edits, saves, recovery after
 * failures, and sharing between processes. Most tests program the flash, drop the shared copy with
 * reboot, act through the public calls, then compare the flash, the shared copy and the recorded
 * device requests. new_process drops only this process's state, so the shared copy stays. Faults
 * and power cuts are set after a first lookup where they should hit the save and not the load. The
 * last test forks real processes to check the lock.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <quern/env.h>

#include "fork.h"
#include "env_fixture.h"

namespace quern::test {
namespace {

using sim::Fault;
using sim::Op;

// Printed before the flash is touched, so a save that fails later shows these lines too, but not
// kSaveOk.
constexpr const char* kSaveLines =
    "[libquern] Save environment to flash ,Please wait ..\n"
    "[libquern] Note!! don't power off\n";
constexpr const char* kSaveOk = "[libquern] Save Ok\n";

// The marker keeps a failed lookup apart from an entry with an empty value, which gives "". The
// buffer has room for the longest value a setter accepts, 255 characters.
std::string get(const char* name) {
  char v[512] = {0};
  return get_armboot_para(name, v, sizeof v) == 0 ? std::string(v) : std::string("<missing>");
}

class Env : public EnvBoardTest {};

// Table entry 1 and the result for "123456789" are the well-known values of the reflected CRC-32,
// so a wrong polynomial, bit order or final inversion fails here.
TEST(Crc32, IsTheIeeeCrc) {
  EXPECT_EQ(crc32_table[1], 0x77073096u);
  EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
  const char* check = "123456789";
  EXPECT_EQ(env::crc32({reinterpret_cast<const uint8_t*>(check), 9}), 0xCBF43926u);
}

// IDX stands before ID, so a lookup that compared only the beginning of a name would return "x"
// for ID. "I" and "IDXY" try the same mistake from either side.
TEST_F(Env, FindsEntriesByTheirExactName) {
  program({{"IDX", "x"}, {"ID", "7"}, {"e", ""}, {"HWID", "GSU310A:1:4"}});
  struct Case {
    const char* name;
    int result;
    const char* value;
  } cases[] = {
      {"ID", 0, "7"},  {"IDX", 0, "x"},     {"I", -1, ""},     {"IDXY", -1, ""},
      {"e", 0, ""},    {"HWID", 0, "GSU310A:1:4"}, {"HWID=", -1, ""}, {"", -1, ""},
      {"hwid", -1, ""},
  };
  for (const auto& c : cases) {
    char buf[32];
    // A pattern the library would not write, so a failed lookup can be shown to leave the whole
    // buffer alone.
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(get_armboot_para(c.name, buf, sizeof buf), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_STREQ(buf, c.value) << c.name;
    } else {
      EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'Z')) << c.name;
    }
  }
  EXPECT_EQ(get_armboot_para(nullptr, nullptr, 0), -1);
}

TEST_F(Env, AValueLongerThanTheBufferIsCutToFitIt) {
  std::string long_value(300, 'v');
  program({{"armrate", "432"}, {"long", long_value}});
  char buf[600];
  std::memset(buf, 'Z', sizeof buf);
  ASSERT_EQ(get_armboot_para("long", buf, 16), 0);
  // Size 16 gives 15 characters and the terminator; the bytes from 16 on must still hold the
  // pattern.
  EXPECT_EQ(std::string(buf), std::string(15, 'v'));
  EXPECT_EQ(std::string(buf + 16, 32), std::string(32, 'Z'));

  std::memset(buf, 'Z', sizeof buf);
  // With no room even for a terminator the call fails and writes nothing.
  EXPECT_EQ(get_armboot_para("long", buf, 0), -1);
  EXPECT_EQ(buf[0], 'Z');

  // Without a size, the setters' limit: 255 characters and the terminator.
  ASSERT_EQ(getBootParameter("long", buf), 0);
  EXPECT_EQ(std::string(buf), std::string(255, 'v'));
  EXPECT_EQ(std::string(buf + 256, 32), std::string(32, 'Z'));
  ASSERT_EQ(getBootParameter("armrate", buf), 0);
  EXPECT_STREQ(buf, "432");
}

// Changing an entry removes it from its place and appends the new one, so baudrate moves from the
// middle to the end.
TEST_F(Env, SetRewritesTheSectorWithTheEntryAtTheEnd) {
  // Bytes past the environment are carried along unchanged.
  std::vector<uint8_t> img = env::make_image({{"bootdelay", "1"}, {"baudrate", "115200"}, {"HWID", "GSU310A:1"}},
                                             env::kSectorSize, 0xA5);
  mtd().program(img);
  reboot();
  Output o = capture([] { EXPECT_EQ(set_armboot_para("baudrate", "9600"), 0); });
  EXPECT_EQ(o.out, std::string(kSaveLines) + kSaveOk);
  EXPECT_EQ(o.err, "");

  std::vector<uint8_t> flash = mtd().contents();
  EXPECT_EQ(list_of(flash), (EnvList{{"bootdelay", "1"}, {"HWID", "GSU310A:1"}, {"baudrate", "9600"}}));
  // The CRC sits in the first four bytes, lowest byte first, and covers the entry area but not
  // itself.
  EXPECT_EQ(stored_crc(flash), env::crc32(area(flash)));
  EXPECT_EQ(std::vector<uint8_t>(flash.begin() + env::kEnvSize, flash.end()),
            std::vector<uint8_t>(env::kSectorSize - env::kEnvSize, 0xA5));
  EXPECT_EQ(shared(), flash);

  auto erases = mtd().records(Op::IoctlPtr);
  ASSERT_EQ(erases.size(), 1u);
  EXPECT_EQ(erases[0].request, 0x40084D02u);
  // As little-endian words these are the start, 0, and the length, 0x20000, of the erase.
  EXPECT_EQ(erases[0].in, bytes({0, 0, 0, 0, 0, 0, 2, 0}));
  auto writes = mtd().records(Op::Write);
  // The whole sector goes out in one write, since the erase has also taken the bytes past the
  // environment.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].in.size(), env::kSectorSize);
  EXPECT_EQ(setBootParameter("baudrate", "19200"), 0);
  EXPECT_EQ(get("baudrate"), "19200");
}

// After each edit the area must be a gapless run of entries with a zero after each, one more zero
// to close the list, and zeros to the end.
TEST_F(Env, EditsKeepTheListClosed) {
  struct Case {
    EnvList before;
    const char *name, *value;
    // Built with an explicit length because of the zeros inside: "a=1\0\0" is 5 bytes, and a plain
    // literal would stop after 3.
    std::string area;  // the start of the entry area afterwards; zeros follow
  } cases[] = {
      {{}, "a", "1", std::string("a=1\0\0", 5)},
      {{{"a", "1"}, {"b", "2"}}, "a", "3", std::string("b=2\0a=3\0\0", 9)},
      {{{"a", "1"}, {"b", "22"}}, "b", "", std::string("a=1\0b=\0\0", 8)},
      {{{"ab", "1"}, {"a", "2"}}, "a", "9", std::string("ab=1\0a=9\0\0", 10)},
      // A name held twice: both entries go, so that a lookup finds what was set.
      {{{"a", "1"}, {"b", "2"}, {"a", "3"}}, "a", "9", std::string("b=2\0a=9\0\0", 9)},
  };
  for (const auto& c : cases) {
    program(c.before);
    capture([&] { EXPECT_EQ(set_armboot_para(c.name, c.value), 0) << c.name; });
    std::vector<uint8_t> flash = mtd().contents();
    // Skips the four CRC bytes, so offsets in the string are offsets in the entry area.
    std::string a(reinterpret_cast<const char*>(flash.data()) + 4, env::kAreaSize);
    EXPECT_EQ(a.substr(0, c.area.size()), c.area) << c.name;
    // Past the expected start no byte may differ from zero, so nothing of the longer old list is
    // left behind.
    EXPECT_EQ(a.find_first_not_of('\0', c.area.size()), std::string::npos) << c.name;
    EXPECT_EQ(get(c.name), c.value) << c.name;
  }
}

// Each filler takes 261 bytes: "f100=", 255 characters and a zero. With 62 of them, 39 bytes of
// HWID and 26 of ethaddr the list is 16247 bytes long and fits. A 255-character HWID would make it
// 16469, which does not.
TEST_F(Env, AnEntryThatDoesNotFitLeavesTheEnvironmentAsItWas) {
  EnvList full = {{"HWID", "GSU310A:1:4:1:2:5:0:1:2:1:1:0:129"}, {"ethaddr", "00:1a:2b:3c:00:01"}};
  for (int i = 0; i < 62; ++i) full.emplace_back("f" + std::to_string(100 + i), std::string(255, 'f'));
  program(full);
  // Makes sure the starting list was stored complete; otherwise the overflow below would prove
  // nothing.
  ASSERT_EQ(list_of(mtd().contents()).size(), full.size());
  ASSERT_EQ(get("HWID"), full[0].second);
  std::vector<uint8_t> before = shared();
  mtd().clear_records();

  Output o = capture([] { EXPECT_EQ(set_armboot_para("HWID", std::string(255, 'h').c_str()), -1); });
  EXPECT_EQ(unlined(o.out),
            warn_line("env.cpp", "set_armboot_para", "## Error: environment overflow, \"HWID\" deleted\n") +
                error_line("env.cpp", "set_armboot_para", "set environmeent to flash fail\n"));
  // The failed edit must not reach the shared copy either, or the next save of any process would
  // write an environment without HWID to flash.
  EXPECT_EQ(shared(), before);
  EXPECT_EQ(get("HWID"), full[0].second);
  // The refusal comes before the erase, so the flash sees no request at all.
  EXPECT_TRUE(mtd().records(Op::IoctlPtr).empty());
  EXPECT_TRUE(mtd().records(Op::Write).empty());

  // The next save of another entry keeps the identity in flash.
  capture([] { EXPECT_EQ(set_armboot_para("f100", "short"), 0); });
  reboot();
  EXPECT_EQ(get("HWID"), full[0].second);
  EXPECT_EQ(get("ethaddr"), full[1].second);
  EXPECT_EQ(get("f100"), "short");
}

TEST_F(Env, BadNamesAndValuesAreRefusedAndNothingIsWritten) {
  // One character past each limit: names may have up to 23 characters and values up to 255.
  std::string name24(24, 'n'), value256(256, 'v');
  struct Case {
    const char *name, *value;
  } cases[] = {
      {name24.c_str(), "1"}, {"n", value256.c_str()}, {"a=b", "1"}, {"", "1"}, {nullptr, "1"}, {"n", nullptr},
  };
  std::vector<uint8_t> before = mtd().contents();
  for (const auto& c : cases) {
    Output o = capture([&] { EXPECT_EQ(set_armboot_para(c.name, c.value), -1); });
    // Each refusal is logged, and the check for "Save" shows that it happens before the save
    // begins.
    EXPECT_NE(o.out.find("ERROR"), std::string::npos) << (c.name ? c.name : "(null)");
    EXPECT_EQ(o.out.find("Save"), std::string::npos);
  }
  EXPECT_TRUE(mtd().records(Op::IoctlPtr).empty());
  EXPECT_TRUE(mtd().records(Op::Write).empty());
  EXPECT_EQ(mtd().contents(), before);

  // The longest name and value still accepted, to pin the limits from the other side.
  std::string name23(23, 'n'), value255(255, 'v');
  capture([&] { EXPECT_EQ(set_armboot_para(name23.c_str(), value255.c_str()), 0); });
  EXPECT_EQ(get(name23.c_str()), value255);
}

// Only the first equals sign divides name from value, so a value may contain more of them. No sign
// at all, an empty name and a null string are refused and leave the flash as it was.
TEST_F(Env, SetbenvSplitsAtTheFirstEquals) {
  Output o = capture([] { EXPECT_EQ(setbenv("appauto=va=lue"), 0); });
  EXPECT_EQ(o.out, std::string("[libquern] va=lue\n") + kSaveLines + kSaveOk);
  EXPECT_EQ(get("appauto"), "va=lue");
  std::vector<uint8_t> before = mtd().contents();
  capture([] {
    EXPECT_EQ(setbenv(nullptr), -1);
    EXPECT_EQ(setbenv("appauto"), -1);
    EXPECT_EQ(setbenv("=1"), -1);
  });
  EXPECT_EQ(get("appauto"), "va=lue");
  EXPECT_EQ(mtd().contents(), before);
}

// Each case breaks one step of the save. The call must return -1 and print the opening lines, the
// step's own message and the saveenv error, but not the success line.
TEST_F(Env, AFailedSaveIsReportedAndNeverOk) {
  const std::string old_mac = board_->profile().ethaddr, new_mac = "00:1a:2b:3c:00:99";
  struct Case {
    const char* what;
    std::function<void(sim::MtdDevice&)> fault;
    const char* out_piece;  // the line before the final error
    const char* err;
  } cases[] = {
      {"erase", [](sim::MtdDevice& d) { d.inject(Fault::fail_ioctl(sim::kMemErase, EIO)); },
       "[libquern] [libquern] ", "mem erase: Input/output error\n"},
      // The first seek is the check of the sector's CRC, which leaves the copy standing.
      {"seek", [](sim::MtdDevice& d) { d.inject(Fault::fail(Op::Lseek, EIO, 2)); }, "[libquern] [libquern]:env ",
       "lseek: Input/output error\n"},
      {"short write", [](sim::MtdDevice& d) { d.inject(Fault::short_io(Op::Write, 100)); },
       "[libquern] [libquern] ", "write mtd: Input/output error\n"},
      {"write error", [](sim::MtdDevice& d) { d.inject(Fault::fail(Op::Write, ENOSPC)); },
       "[libquern] [libquern] ", "write mtd: No space left on device\n"},
      // A cell that no longer erases: the write reports success, the sector holds other bytes.
      {"worn cell", [](sim::MtdDevice& d) { d.wear_out(6, 0x40); }, "[libquern] [libquern] ",
       "write mtd: Input/output error\n"},
  };
  const std::vector<uint8_t> old = mtd().contents();
  for (const auto& c : cases) {
    // Faults go first, so that none left from the case before disturbs the programming and the
    // load.
    mtd().clear_faults();
    mtd().program(old);
    reboot();
    // This lookup also loads the shared copy, so the fault set next strikes during the save.
    ASSERT_EQ(get("ethaddr"), old_mac);
    c.fault(mtd());
    Output o = capture([&] { EXPECT_EQ(set_armboot_para("ethaddr", new_mac.c_str()), -1); });
    EXPECT_EQ(unlined(o.out), std::string(kSaveLines) + c.out_piece +
                                  error_line("env.cpp", "saveenv", "save environmeent to flash fail\n"))
        << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
    // After a restart the environment is the old or the new one, never lost.
    reboot();
    std::string mac;
    capture([&] { mac = get("ethaddr"); });
    // Both values are accepted because the step that failed decides whether the old sector
    // survived or the new image took its place.
    EXPECT_TRUE(mac == old_mac || mac == new_mac) << c.what << ": " << mac;
    EXPECT_EQ(get("HWID"), board_->profile().hwid) << c.what;
  }
}

// Cuts the power at evenly spaced points of one save and restarts each time. Afterwards the flash
// must hold a complete list with a matching CRC, equal to the shared copy, and no recovery files.
TEST_F(Env, APowerCutAtAnyByteOfASaveLeavesTheOldOrTheNewEnvironment) {
  const std::vector<uint8_t> old = mtd().contents();
  const EnvList old_list = list_of(old);
  EnvList new_list;
  for (const auto& e : old_list)
    if (e.first != "ethaddr") new_list.push_back(e);
  new_list.emplace_back("ethaddr", "00:1a:2b:3c:00:77");  // the entry moves to the end
  // Holds only if ethaddr was there exactly once to begin with.
  ASSERT_EQ(new_list.size(), old_list.size());
  const std::string recovery = env::kRecoveryFile;

  // 201 cut points across the erase and the write of the sector, both ends included.
  constexpr uint64_t kSave = 2 * uint64_t(env::kSectorSize);
  constexpr int kPoints = 200;
  for (int i = 0; i <= kPoints; ++i) {
    // The count runs through the erase and then the write: point 0 cuts before the first byte,
    // point 100 between erase and write, and point 200 only after the last byte. Multiplying
    // before dividing keeps the points exact to a byte.
    const uint64_t cut = kSave * i / kPoints;
    mtd().program(old);
    reboot();
    // Loads the copy while the power is still on, so the cut falls into the save.
    ASSERT_EQ(get("HWID"), board_->profile().hwid);
    mtd().cut_power_after(cut);
    int r = 0;
    capture([&] { r = set_armboot_para("ethaddr", "00:1a:2b:3c:00:77"); });
    // Only a cut at the very end lets the save finish and report success.
    ASSERT_EQ(r, cut == kSave ? 0 : -1) << cut;
    // The recovery file is there while the sector is not whole.
    EXPECT_EQ(::access(host_path(recovery).c_str(), F_OK) == 0, cut < kSave) << cut;

    reboot();
    // The load after the restart finds the broken sector and restores it from the recovery file,
    // which already holds the new environment.
    capture([] { EXPECT_EQ(get_boot_env(), 0); });
    std::vector<uint8_t> flash = mtd().contents();
    // Only a cut before the erase began leaves the old environment.
    EXPECT_EQ(list_of(flash), cut == 0 ? old_list : new_list) << cut;
    EXPECT_EQ(list_of(shared()), list_of(flash)) << cut;
    EXPECT_EQ(stored_crc(flash), env::crc32(area(flash))) << cut;
    EXPECT_NE(::access(host_path(recovery).c_str(), F_OK), 0) << cut;
    // The temporary file must be gone too, not just the finished one.
    EXPECT_NE(::access(host_path(recovery + ".tmp").c_str(), F_OK), 0) << cut;
  }
}

TEST_F(Env, TheRecoveryImageIsWholeBeforeTheErase) {
  std::string recovery = host_path(env::kRecoveryFile);
  std::vector<uint8_t> at_erase;
  // The observer runs while the request is being made, so it reads the recovery file as it stands
  // at the moment of the erase.
  mtd().set_observer([&](const sim::Device&, const sim::Record& r) {
    if (r.op != Op::IoctlPtr) return;
    std::ifstream in(recovery, std::ios::binary);
    at_erase.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  capture([] { EXPECT_EQ(set_armboot_para("appauto", "1"), 0); });
  // Removed before the locals it refers to go out of scope.
  mtd().set_observer(nullptr);
  // The file held the final sector byte for byte before the old one was given up.
  EXPECT_EQ(at_erase, mtd().contents());
  EXPECT_NE(::access(recovery.c_str(), F_OK), 0);  // gone once the sector read back right
}

// A recovery image counts only with the exact sector size and a matching CRC. The three broken
// ones are a byte short, a byte long, and of the right size with one bit flipped.
TEST_F(Env, ABadSectorIsRestoredOnlyFromAWholeRecoveryImage) {
  const std::vector<uint8_t> good = env::make_image({{"HWID", board_->profile().hwid}, {"ID", "saved"}});
  std::vector<uint8_t> cut_short(good.begin(), good.end() - 1), bad_crc = good, longer = good;
  // Byte 8 lies in the entry area, past the four CRC bytes, so the stored CRC no longer matches.
  bad_crc[8] ^= 1;
  longer.push_back(0xFF);
  std::vector<uint8_t> blank(env::kSectorSize, 0xFF);
  struct Case {
    const char* what;
    const std::vector<uint8_t>* sector;
    const std::vector<uint8_t>* recovery;  // null: no recovery file
    const char* id;                        // ID afterwards
  } cases[] = {
      {"blank sector", &blank, &good, "saved"},
      {"cut-short recovery", &blank, &cut_short, "<missing>"},
      {"recovery with a bad CRC", &blank, &bad_crc, "<missing>"},
      {"longer recovery", &blank, &longer, "<missing>"},
      {"no recovery", &blank, nullptr, "<missing>"},
  };
  for (const auto& c : cases) {
    mtd().program(*c.sector);
    // With no recovery image in the case, the file has to be deleted, because the broken one from
    // the case before is still there.
    if (c.recovery)
      write_file(env::kRecoveryFile, std::string(c.recovery->begin(), c.recovery->end()));
    else
      ::unlink(host_path(env::kRecoveryFile).c_str());
    reboot();
    capture([&] { EXPECT_EQ(get("ID"), c.id) << c.what; });
    bool restored = std::string(c.id) == "saved";
    // Without a usable recovery image the sector stays blank; nothing is made up to fill it.
    EXPECT_EQ(mtd().contents() == good, restored) << c.what;
    // A recovery image is removed once the sector holds it; a broken one is left alone.
    EXPECT_EQ(::access(host_path(env::kRecoveryFile).c_str(), F_OK) == 0, c.recovery && !restored) << c.what;
  }
  // A good sector makes a recovery file stale.
  write_file(env::kRecoveryFile, std::string(bad_crc.begin(), bad_crc.end()));
  // The file written above is broken, yet it is removed: with a good sector its content no longer
  // matters.
  mtd().program(good);
  reboot();
  EXPECT_EQ(get("ID"), "saved");
  EXPECT_NE(::access(host_path(env::kRecoveryFile).c_str(), F_OK), 0);
}

// Entries can be read when they end in a zero and have a printable, non-empty name. Of "I\tD=1",
// "=2" and "ID=7" only the last passes. The first set afterwards keeps just the readable entries
// and writes a whole image with a right CRC.
TEST_F(Env, CorruptImagesAreReadAsFarAsTheyGoAndASetStartsFromWhatIsReadable) {
  // Builds a sector with the given entry area and zeros in place of the CRC. An area that is too
  // long is cut to fit, which is how the unterminated cases fill it to the last byte.
  auto image = [](const std::string& area) {
    std::vector<uint8_t> img(env::kSectorSize, 0xFF);
    std::fill(img.begin(), img.begin() + env::kEnvSize, 0);
    std::copy(area.begin(), area.begin() + std::min<size_t>(area.size(), env::kAreaSize), img.begin() + 4);
    return img;
  };
  std::string garbage;
  // The remainder plus one lies between 1 and 251, so no zero ever ends an entry.
  for (size_t i = 0; i < env::kAreaSize; ++i) garbage += static_cast<char>((i * 131 + 7) % 251 + 1);
  // The start of the sector erased, as by a cut erase: the first entries are gone or broken.
  std::vector<uint8_t> half_erased =
      env::make_image({{"bootcmd", std::string(120, 'b')}, {"HWID", "GSU310A:1"}, {"ID", "7"}});
  // 100 bytes cover the CRC and the first 96 of bootcmd's 128 characters. What is left of that
  // entry has no equals sign and is dropped, while the two after it are intact.
  std::fill(half_erased.begin(), half_erased.begin() + 100, 0xFF);
  struct Case {
    const char* what;
    std::vector<uint8_t> img;
    const char* id;  // the value of ID, or null when it cannot be found
    EnvList after;   // the entries after setting ethaddr
  } cases[] = {
      // The CRC is not checked when the copy is read.
      {"bad CRC", [&] { auto i = env::make_image({{"ID", "7"}}); i[0] ^= 0xFF; return i; }(), "7", {{"ID", "7"}}},
      {"no closing zero", image(std::string("ID=7", 5) + std::string(env::kAreaSize - 5, 'x')), "7", {{"ID", "7"}}},
      {"an unterminated last entry", image("ID=7" + std::string(env::kAreaSize, 'y')), nullptr, {}},
      {"erased flash", std::vector<uint8_t>(env::kSectorSize, 0xFF), nullptr, {}},
      {"garbage", image(garbage), nullptr, {}},
      {"half erased", half_erased, "7", {{"HWID", "GSU310A:1"}, {"ID", "7"}}},
      {"unprintable name", image(std::string("I\tD=1\0=2\0ID=7\0", 15)), "7", {{"ID", "7"}}},
  };
  for (auto& c : cases) {
    mtd().program(c.img);
    reboot();
    // Lookups work on the damaged image as it is, before any save has repaired it.
    EXPECT_EQ(get("ID"), c.id ? c.id : "<missing>") << c.what;
    capture([&] { EXPECT_EQ(set_armboot_para("ethaddr", "00:1a:2b:3c:00:42"), 0) << c.what; });
    std::vector<uint8_t> flash = mtd().contents();
    // The expected list grows by the entry just set, which belongs at the end; the loop takes each
    // case by reference for this.
    c.after.emplace_back("ethaddr", "00:1a:2b:3c:00:42");
    EXPECT_EQ(list_of(flash), c.after) << c.what;
    EXPECT_TRUE(env::intact(flash)) << c.what;
    EXPECT_EQ(get("ethaddr"), "00:1a:2b:3c:00:42") << c.what;
  }
}

TEST_F(Env, LoadFailuresAreReportedAndTheNextCallTriesAgain) {
  // With the device gone the load has nothing to open; the text on stderr comes from that failed
  // open.
  board_->cut("/dev/mtd/1");
  Output o = capture([] { EXPECT_EQ(get_boot_env(), -1); });
  EXPECT_EQ(o.out, "[libquern] [libquern] ");
  EXPECT_EQ(o.err, "open mtd: No such file or directory\n");
  board_->restore("/dev/mtd/1");
  // The same process succeeds once the device is back, so a failed load must not be remembered.
  EXPECT_EQ(get_boot_env(), 0);
  EXPECT_EQ(get("HWID").substr(0, 8), "GSU310A:");

  // Drops the copy loaded above; with it in place the sector would not need loading again.
  reboot();
  mtd().refuse_open(EACCES);
  o = capture([] { EXPECT_EQ(get("HWID"), "<missing>"); });
  EXPECT_EQ(o.err, "open mtd: Permission denied\n");
  mtd().refuse_open(0);
}

// If a failed load left a zeroed shared copy, the next process would take it for a loaded one and
// its first save would wipe the flash.
TEST_F(Env, AShortReadAtLoadLeavesNoEmptyCopyBehind) {
  struct Case {
    Fault fault;
    const char *out, *err;
  } cases[] = {
      {Fault::short_io(Op::Read, 100), "[libquern] [libquern] read count =100\n", "read mtd: Input/output error\n"},
      {Fault::fail(Op::Read, EIO), "[libquern] [libquern] read count =-1\n", "read mtd: Input/output error\n"},
  };
  for (const auto& c : cases) {
    // Without a shared copy the next call has to read the sector, which is where the fault waits.
    reboot();
    mtd().inject(c.fault);
    Output o = capture([] { EXPECT_EQ(get_boot_env(), -1); });
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    // The next process reads the flash again instead of an empty copy, so a save cannot
    // replace the flash's entries with nothing.
    new_process();
    EXPECT_EQ(get("HWID").substr(0, 8), "GSU310A:");
    capture([] { EXPECT_EQ(set_armboot_para("appauto", "1"), 0); });
    // The board's four entries and appauto. In the second round appauto is replaced, so the count
    // is still five.
    EXPECT_EQ(list_of(mtd().contents()).size(), 5u);
  }
}

// A process that finds a shared copy compares only its CRC with the one in flash. While they agree
// the copy is used; when they differ the whole sector is read again.
TEST_F(Env, ProcessesShareOneCopyAndReadTheSectorAgainWhenAnotherWriterChangedIt) {
  EXPECT_EQ(get("ethaddr"), board_->profile().ethaddr);
  new_process();
  capture([] { EXPECT_EQ(set_armboot_para("ID", "42"), 0); });
  new_process();
  mtd().clear_records();
  EXPECT_EQ(get("ID"), "42");
  EXPECT_EQ(get("ethaddr"), board_->profile().ethaddr);
  // Each lookup reads the sector's CRC only; this process did not read the sector.
  for (const auto& r : mtd().records(Op::Read)) EXPECT_EQ(r.out.size(), 4u);
  // One CRC read for each of the two lookups.
  EXPECT_EQ(mtd().records(Op::Read).size(), 2u);
  EXPECT_EQ(BOOT_ENV_START, 0x20000);

  // Changes the flash behind the shared copy, as another tool would. The CRCs now differ, so the
  // next lookup loads the sector.
  mtd().program(env::make_image({{"ID", "flash"}}));
  EXPECT_EQ(get("ID"), "flash");
  // The copy is replaced and not merged, so entries missing from the new sector are gone.
  EXPECT_EQ(get("ethaddr"), "<missing>");
  EXPECT_EQ(BOOT_ENV_START, 0x40000);
  EXPECT_EQ(shared(), mtd().contents());
}

TEST_F(Env, TheLockFileTruncatesNothingAndFollowsNoLink) {
  std::filesystem::create_directories(host_path("/var/lock"));
  write_file("/victim", "keep me\n");
  const std::string lock = host_path("/var/lock/fw_printenv.lock");
  std::filesystem::create_symlink(host_path("/victim"), lock);
  // A link where the lock goes refuses the save and leaves its target alone.
  int32_t r = -2;
  Output o = capture([&] { r = set_armboot_para("appauto", "0"); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(contains(o.out + o.err, "lock environment: Too many levels of symbolic links")) << o.out << o.err;
  EXPECT_EQ(read_file("/victim"), "keep me\n");
  // The link itself must survive as well, not be replaced by a fresh lock file.
  EXPECT_TRUE(std::filesystem::is_symlink(lock));

  // A lock file of its own is used as it is, not truncated.
  std::filesystem::remove(lock);
  write_file("/var/lock/fw_printenv.lock", "123\n");
  o = capture([&] { r = set_armboot_para("appauto", "1"); });
  EXPECT_EQ(r, 0) << o.out << o.err;
  EXPECT_EQ(read_file("/var/lock/fw_printenv.lock"), "123\n");
  EXPECT_EQ(get("appauto"), "1");
}

// The observer tries the lock at every read, write and erase of the flash. Loading and saving must
// hold it exclusively, while a lookup that only checks the CRC holds it shared.
TEST_F(Env, WritersHoldTheLockOfU_BootsToolsWhileTheyWriteAndReadersItsSharedSide) {
  std::string lock = host_path("/var/lock/fw_printenv.lock");
  // How the lock is held at each request of the flash: 'x' exclusive, 's' shared, '-' free.
  std::string held;
  mtd().set_observer([&](const sim::Device&, const sim::Record& r) {
    if (r.op != Op::IoctlPtr && r.op != Op::Write && r.op != Op::Read) return;
    // A separate open has its own flock state, so it conflicts with the library's lock even inside
    // the same process.
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    // When the try succeeds it takes the lock; closing the descriptor below gives it up again.
    auto busy = [&](int op) { return ::flock(fd, op | LOCK_NB) != 0 && errno == EWOULDBLOCK; };
    char how = '?';
    // If even a shared lock is refused, the holder is exclusive. If only the exclusive one is
    // refused, the holder is shared. A '?' stays when the lock file cannot be opened.
    if (fd >= 0) how = busy(LOCK_SH) ? 'x' : busy(LOCK_EX) ? 's' : '-';
    if (fd >= 0) ::close(fd);
    held += how;
  });
  EXPECT_EQ(get("HWID"), board_->profile().hwid);  // loads: the sector, then its CRC
  EXPECT_EQ(get("HWID"), board_->profile().hwid);  // the CRC
  capture([] { EXPECT_EQ(set_armboot_para("appauto", "0"), 0); });  // CRC, erase, write, read back
  mtd().set_observer(nullptr);
  // The first lookup gives "xx", the second "s" and the save "xxxx".
  EXPECT_EQ(held, "xxsxxxx");
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Nothing may keep the lock once the calls have returned.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// Four processes save six entries each at the same time. A save rewrites the whole sector, so a
// setter working from an old copy would erase the entries others had just added.
TEST_F(Env, SettersOfSeveralProcessesLoseNoEntry) {
  constexpr int kProcesses = 4, kNames = 6;
  // Text still in the buffers would be copied into every child and printed again when freopen
  // flushes it.
  std::fflush(stdout);
  std::fflush(stderr);
  // The children start together, once all are forked: a fork while an earlier child keeps the
  // board's threads busy could copy a lock one of them holds (the sanitizer's allocator) into
  // the new child, which then waits on it for ever.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork_when_threads_sleep();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char go;
      // Nothing is ever written to the pipe: the read returns 0 when the last write end closes,
      // which is why the child closes its own first. Status 99 marks a start that went wrong.
      if (::read(start[0], &go, 1) != 0) ::_exit(99);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      // Drops the state inherited from the parent, so the child attaches to the shared copy as a
      // new process does.
      env::detach_process_state();
      int bad = 0;
      for (int k = 0; k < kNames; ++k) {
        std::string name = "p" + std::to_string(p) + "n" + std::to_string(k);
        // Counts failed saves; the count becomes the exit status, so 0 means that all six worked.
        bad += set_armboot_para(name.c_str(), name.c_str()) != 0;
      }
      ::_exit(bad);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);  // the children's read ends: go
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<uint8_t> flash = mtd().contents();
  EXPECT_EQ(shared(), flash);
  EnvList list = list_of(flash);
  // The board's own 4 entries and 4 * 6 new ones make 28.
  EXPECT_EQ(list.size(), 4u + kProcesses * kNames);
  for (int p = 0; p < kProcesses; ++p)
    for (int k = 0; k < kNames; ++k) {
      std::string name = "p" + std::to_string(p) + "n" + std::to_string(k);
      EXPECT_EQ(get(name.c_str()), name);
    }
}

}  // namespace
}  // namespace quern::test

/*
 * Checks how a board gets its identity and how the queries answer from it. dvr_info_init takes the
 * HWID from the boot environment, in the current form with colons or the legacy form of hex
 * digits, and turns to the legacy record file when there is none. The result goes into dev_hwinfo
 * and g_dvr_hwinfo, globals that the queries read, so each case identifies again before it asks.
 * The text parser and the product definition reader are also tested directly, and the last tests
 * run the library's start-up with its GPIO object.
 */
#include <functional>
#include <gtest/gtest.h>
#include <regex>

#include "ver_fixture.h"

namespace quern::test {
namespace {

class Identity : public IdentityTest {};

TEST_F(Identity, EveryProfileIsTheModelItNames) {
  for (const sim::Profile& p : sim::profiles()) {
    // Every profile gets a root folder of its own, so no file of one board can be read as
    // another's.
    std::string root = root_ + "/" + p.model;
    platform::set_root(root);
    // The environment state belongs to the process and not to a board, so it is detached before
    // each new board starts and again before that board goes out of scope.
    env::detach_process_state();
    {
      sim::Board board(p, root);
      board.start();
      Output o = capture([] { dvr_info_init(); });
      EXPECT_EQ(IsModel(p.model.c_str()), 1) << p.model << o.out << o.err;
      std::string family = p.model.substr(0, 3);
      // The int result is compared with a bool, so a query must give exactly 1 for its own family
      // and 0 for the others.
      EXPECT_EQ(IsGsu(), family == "GSU") << p.model;
      EXPECT_EQ(IsRmu(), family == "RMU") << p.model;
      EXPECT_EQ(IsCsu(), family == "CSU") << p.model;
      EXPECT_EQ(IsBxu(), family == "BXU") << p.model;
      EXPECT_EQ(IsLxu(), family == "LXU") << p.model;
      EXPECT_EQ(IsQwu(), family == "QWU") << p.model;
      // An HWID without a colon is in the legacy form, and only that form gives a product type
      // other than 0.
      bool legacy = p.hwid.find(':') == std::string::npos;
      EXPECT_EQ(get_product_type() != 0, legacy) << p.model;
      env::detach_process_state();
    }
  }
  // The fixture's own root comes back before its teardown runs.
  platform::set_root(root_);
  // A lower bound on the list, since the loop above would pass without checking anything if the
  // list were empty.
  EXPECT_GE(sim::profiles().size(), 39u);
}

TEST(HwidParser, FillsTheRecordElementByElement) {
  struct Case {
    const char* text;
    std::function<void(dev_hwinfo_t&)> expect;
  } cases[] = {
      {"GSU310A:1:4:2:3:5:0:10:2:3:3:1:129:4:1:2:3:1:1:2b",
       [](dev_hwinfo_t& d) {
         std::strcpy(d.product_model, "GSU310A");
         d.hwid_ver = 1, d.product_category = 4, d.product_sub_category = 2, d.fvideo_chip = 3;
         // Elements are read as hexadecimal, so the text 10 means 16 channels.
         d.dsp_chip = 5, d.bvideo_chip = 0, d.video_channel = 0x10, d.analog_audio_mode = 2;
         d.audio_in_channel = 3, d.audio_out_channel = 3, d.store_interface = 1;
         d.cpu_count = 1, d.cpu_clock_freq[0] = 0x129;
         d.alarm_mode = 4, d.wireless_interface = 1, d.hd_encode = 2, d.video_interface = 3;
         d.net_interface = 1, d.intelleg_analyse = 1, d.hd_ver = 0x2b;
       }},
      // A clock list of three values; element 13 lands in alarm_mode; a 20th fills the spare.
      {"M:1:0:0:0:6:0:1:0:0:0:0:1b0_129_64:7:0:0:0:0:0:0:9",
       [](dev_hwinfo_t& d) {
         std::strcpy(d.product_model, "M");
         d.hwid_ver = 1, d.dsp_chip = 6, d.video_channel = 1;
         // The clock element fills two things: the number of parts becomes cpu_count and each part
         // becomes one frequency.
         d.cpu_count = 3, d.cpu_clock_freq[0] = 0x1b0, d.cpu_clock_freq[1] = 0x129, d.cpu_clock_freq[2] = 0x64;
         d.alarm_mode = 7, d.spare = 9;
       }},
      // More clocks than the record holds, more elements than it has fields.
      {"M:0:0:0:0:0:0:0:0:0:0:0:1_2_3_4_5_6_7_8_9_a:1:2:3:4:5:6:7:8:9:10",
       [](dev_hwinfo_t& d) {
         std::strcpy(d.product_model, "M");
         // The text lists ten clocks. The first eight are kept and the count stops with them, so
         // it can be used as a bound for the array.
         d.cpu_count = 8;
         for (int i = 0; i < 8; ++i) d.cpu_clock_freq[i] = static_cast<uint16_t>(i + 1);
         d.alarm_mode = 1, d.wireless_interface = 2, d.hd_encode = 3, d.video_interface = 4;
         // The value 8 lands in spare, the last field; the elements 9 and 10 after it are dropped.
         d.net_interface = 5, d.intelleg_analyse = 6, d.hd_ver = 7, d.spare = 8;
       }},
      // An element with '_' before element 12 is a clock list too and takes nine fields.
      {"M:1:2_3:5",
       [](dev_hwinfo_t& d) {
         std::strcpy(d.product_model, "M");
         d.hwid_ver = 1, d.cpu_count = 2, d.cpu_clock_freq[0] = 2, d.cpu_clock_freq[1] = 3;
         // The clock list stands at element 2 and takes nine places, 2 to 10, so the next element
         // counts as 11, which is store_interface.
         d.store_interface = 5;
       }},
      // An empty element is 0; numbers keep their low 16 bits; garbage is 0.
      {"M::12345:zz",
       [](dev_hwinfo_t& d) {
         std::strcpy(d.product_model, "M");
         // 12345 is 0x12345, and its low 16 bits are 0x2345. The empty element before it still
         // takes its place, so the value does not slip into hwid_ver.
         d.product_category = 0x2345;
       }},
      {"A-MODEL-NAME-LONGER-THAN-THIRTY-ONE-CHARACTERS:5",
       [](dev_hwinfo_t& d) {
         // The name is cut to 31 characters and a terminator. The rest of it is passed over, so
         // the element after the colon is still read as hwid_ver.
         std::strcpy(d.product_model, "A-MODEL-NAME-LONGER-THAN-THIRTY");
         d.hwid_ver = 5;
       }},
  };
  for (const auto& c : cases) {
    dev_hwinfo_t got, want{};
    // The record starts full of 0xAB and is compared byte by byte with a zeroed one, so the parser
    // must clear all of it, including the rest of the name and the fields the text does not reach.
    std::memset(&got, 0xAB, sizeof got);
    ver::parse_current_hwid(c.text, got);
    c.expect(want);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << c.text;
  }
}

TEST_F(Identity, TheCurrentFormAnswersEveryQuery) {
  Output o = identify_hwid("GSU480B:1:4:2:3:5:1:10:2:3:6:1:129:4:1:2:3:1:1:2b");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(p_product_model, &dev_hwinfo);
  EXPECT_EQ(g_mw_product_type, 0);
  // The current form leaves no legacy words behind, which is why the queries that read them answer
  // 0.
  for (uint32_t w : g_dvr_hwinfo) EXPECT_EQ(w, 0u);
  EXPECT_EQ(get_hwinfo_version(), 0x2b);
  EXPECT_EQ(get_hwinfo_channel(), 0x10);
  EXPECT_EQ(get_product_type(), 0);
  EXPECT_EQ(get_hwinfo_product(), 0);
  // Query code: value (codes 0, 2, 7, 10 and 17 read the legacy record).
  const int want[24] = {0, 0x10, 32, 4, 3, 5, 2, 0, 1, 1, 0, 1, 2, 0x2b, 3, 1, 1, 0, 1, 4, 2, 3, 6, 1};
  for (int code = 0; code < 24; ++code) EXPECT_EQ(get_dvr_hwinfo(code), want[code]) << code;
  // 24 is the first code past the table. Negative and large codes are refused in the same way,
  // with -1 and a message.
  for (int code : {24, -1, 100}) {
    Output e = capture([&] { EXPECT_EQ(get_dvr_hwinfo(code), -1); });
    EXPECT_EQ(unlined(e.err), error_line("ver.cpp", "get_dvr_hwinfo", "invalid dvr info cmd\n"));
    EXPECT_EQ(e.out, "");
  }
  EXPECT_EQ(IsVer(0x2b), 1);
  EXPECT_EQ(IsVer(0x2a), 0);
  // The mask applies to the version but not to the value compared with it: 0x2b & 0xF is 0xB,
  // which equals 0xB and can never equal 0x2b.
  EXPECT_EQ(IsVerMask(0xF, 0xB), 1);
  EXPECT_EQ(IsVerMask(0xF, 0x2b), 0);
  char name[40];
  std::memset(name, 'Z', sizeof name);
  EXPECT_EQ(get_hwinfo_product_name(name), 0);
  // The whole field of 32 bytes is written, zeros after the name included, so a caller's buffer
  // needs 32 bytes however short the name is. The filler behind it stays.
  EXPECT_EQ(std::string(name, 32), std::string("GSU480B") + std::string(25, '\0'));
  EXPECT_EQ(std::string(name + 32, 8), "ZZZZZZZZ");
  EXPECT_EQ(get_hwinfo_product_name(nullptr), -1);
}

// The comparison takes case and length into account, so neither a shorter nor a longer name
// matches. A null name is simply no match.
TEST_F(Identity, IsModelComparesTheWholeName) {
  identify_hwid("RMU215:1:5");
  // These two names stand on both sides of the length limit: 32 characters are compared and do not
  // match, 33 are refused with a message.
  std::string n32(32, 'R'), n33(33, 'R');
  struct Case {
    const char* name;
    int result;
    bool message;
  } cases[] = {
      {"RMU215", 1, false}, {"RMU21", 0, false},      {"RMU2155", 0, false}, {"rmu215", 0, false},
      {"", 0, false},       {nullptr, 0, false},      {n32.c_str(), 0, false}, {n33.c_str(), 0, true},
  };
  for (const auto& c : cases) {
    Output o = capture([&] { EXPECT_EQ(IsModel(c.name), c.result) << (c.name ? c.name : "(null)"); });
    EXPECT_EQ(unlined(o.err), c.message ? error_line("ver.cpp", "IsModel", "product model too long\n") : "");
  }
  // The family is looked for anywhere in the name and not only at its start, so GSU inside XGSUY
  // counts.
  identify_hwid("XGSUY:1");
  EXPECT_EQ(IsGsu(), 1);
  EXPECT_EQ(IsRmu(), 0);
}

// The upper eight digits are the channel count and the lower eight the type: 0000000400000006 is 4
// channels of type 6. A channel count of 0 is answered as 32. The number in a table name is the
// type in decimal, so 0x13 gives LGC-S19. An unlisted type keeps its number but is named "unknow".
TEST_F(Identity, TheLegacyFormNamesTheProductFromItsType) {
  write_file(ver::kProductDefinition, "Vendor: \"x\"\nDevice : \"Custom Box\"\n");
  struct Case {
    const char* hwid;
    uint32_t type;
    int channels;
    const char* model;
    int category;
  } cases[] = {
      {"0000000400000006", 6, 4, "LGC-C06", 1},
      {"0000000000000008", 8, 32, "LGC-C08", 1},
      {"0000001000000013", 0x13, 0x10, "LGC-S19", 2},
      {"0000000100000015", 0x15, 1, "Custom Box", 0},  // a type that asks ProductDefinition
      {"00000000000000ff", 0xff, 32, "unknow", 0},
      {"0", 0, 32, "unknow", 0},
  };
  for (const auto& c : cases) {
    Output o = identify_hwid(c.hwid);
    // The notice only says that the text is not in the current form; identification goes on and
    // fills everything checked below.
    EXPECT_EQ(o.out, "[libquern] not found new hwid") << c.hwid;
    EXPECT_EQ(get_product_type(), static_cast<int>(c.type)) << c.hwid;
    EXPECT_EQ(g_mw_product_type, static_cast<int>(c.type)) << c.hwid;
    EXPECT_EQ(get_dvr_hwinfo(1), c.channels) << c.hwid;
    EXPECT_STREQ(dev_hwinfo.product_model, c.model) << c.hwid;
    EXPECT_EQ(get_dvr_hwinfo(19), c.category) << c.hwid;
    EXPECT_EQ(p_product_model, &dev_hwinfo);
  }
  // Without the file the table's name stands.
  std::remove(host_path(ver::kProductDefinition).c_str());
  Output o = identify_hwid("0000000100000015");
  EXPECT_STREQ(dev_hwinfo.product_model, "LGC-R21");
  EXPECT_EQ(unlined(o.err), error_line("ver.cpp", "read_product_definition",
                                       "open /mnt/custom/ProductDefinition \n"));
}

TEST_F(Identity, WithoutAnHwidTheLegacyRecordFileIsRead) {
  const std::string missing_hwid =
      error_line("ver.cpp", "dvr_info_init", "get hwid err\n") + error_line("ver.cpp", "dvr_info_init", "get_armboot_para\n");
  // The position of a word is the query code that reads it, so the loop below can compare the two
  // directly. Word 17 is the number of valid bytes: 80 covers all twenty words.
  std::vector<uint32_t> words = {3, 9, 2, 1, 15, 6, 1, 5, 4, 3, 7, 2, 1, 0x21, 4, 1, 1, 80};
  struct Case {
    std::function<void()> make;
    const char* err_tail;  // after the lines of the missing HWID
    std::function<void()> check;
  } cases[] = {
      {[&] { write_record(words); }, "",
       [&] {
         EXPECT_STREQ(dev_hwinfo.product_model, "LGC-C03");
         for (int code : {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17})
           EXPECT_EQ(get_dvr_hwinfo(code), static_cast<int>(words[code])) << code;
         EXPECT_EQ(get_dvr_hwinfo(1), 9);
         EXPECT_EQ(get_dvr_hwinfo(2), 2);
         EXPECT_EQ(get_dvr_hwinfo(21), 3);  // two audio inputs: the low two bits
         EXPECT_EQ(get_dvr_hwinfo(22), 3);
         EXPECT_EQ(g_mw_product_type, 0);
       }},
      // Only the first 40 bytes are valid: words 10 to 19 read as zero.
      {[&] {
         auto w = words;
         // 40 bytes are ten words, so word 9 still reads 3 while word 10, which is 7 in the file,
         // reads 0.
         w[17] = 40;
         write_record(w);
       },
       "",
       [&] {
         EXPECT_EQ(get_dvr_hwinfo(9), 3);
         EXPECT_EQ(get_dvr_hwinfo(10), 0);
         EXPECT_EQ(get_dvr_hwinfo(13), 0);
         EXPECT_EQ(get_dvr_hwinfo(17), 0);
       }},
      {[&] {
         auto w = words;
         // Word 2 is the number of audio inputs and code 21 answers with one bit for each. Two
         // inputs give 3; twenty would need more than 16 bits, so the answer stops at 0xFFFF.
         w[2] = 20;
         write_record(w);
       },
       "", [&] { EXPECT_EQ(get_dvr_hwinfo(21), 0xFFFF); }},
      {[&] { write_record(words, 0x12345678); }, "MAGIC error: 12345678\n", [] {}},
      {[&] { write_file(ver::kLegacyRecord, std::string(83, '\x01')); }, "read /mnt/mtdblock1", [] {}},
      {[&] { std::remove(host_path(ver::kLegacyRecord).c_str()); }, "open /mnt/mtdblock1", [] {}},
  };
  for (const auto& c : cases) {
    // A record file is a magic and twenty words, 84 bytes in all, so the file of 83 bytes fails as
    // a short read. Each case puts its file in place before the identity is parsed.
    c.make();
    // The flash holds an entry, but not HWID, so the lookup fails and the record file is tried.
    Output o = identify({{"ethaddr", "00:1a:2b:3c:00:01"}});
    std::string err = unlined(o.err);
    ASSERT_EQ(err.rfind("get hwid \n: ", 0), 0u) << err;
    // The first message has a newline at offset 9, inside the prefix just checked. The search
    // starts behind it to find the end of the message, and the lines compared below follow there.
    err = err.substr(err.find('\n', 11) + 1);
    std::string tail = *c.err_tail ? error_line("ver.cpp", "dvr_info_init", c.err_tail) : "";
    EXPECT_EQ(err, missing_hwid + tail);
    EXPECT_EQ(o.out, "");
    if (*c.err_tail) {
      // After a failed read nothing of the case before may remain: the name is "unknow", the
      // legacy words are zero and the channel count falls back to 32.
      EXPECT_STREQ(dev_hwinfo.product_model, "unknow");
      EXPECT_EQ(get_product_type(), 0);
      EXPECT_EQ(get_dvr_hwinfo(1), 32);
      for (uint32_t w : g_dvr_hwinfo) EXPECT_EQ(w, 0u);
      EXPECT_EQ(IsModel("unknow"), 1);
    }
    c.check();
  }
}

// The name runs from the first quote after the colon to the last quote of the line, so quotes in
// between stay in it. The key may be indented or longer, as DeviceName is. A line with an empty
// name or no colon is passed over and the search goes on.
TEST(ProductDefinition, TakesTheQuotedTextAfterTheDeviceColon) {
  struct Case {
    std::string file;
    const char* name;  // null: none
  } cases[] = {
      {"Device:\"Box\"\n", "Box"},
      {"# products\n  DeviceName : \"My Box\" \n", "My Box"},
      {"Device: \"\"\nDevice: \"Second\"\n", "Second"},
      {"Device \"NoColon\"\n", nullptr},
      {"Device: \"a\" \"b\"\n", "a\" \"b"},
      {"Model: \"x\"\n", nullptr},
      {"Device: \"" + std::string(60, 'n') + "\"\n", "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
      {"", nullptr},
  };
  // mkdtemp writes the final name into its argument, so this has to be an array and not a pointer
  // to a literal.
  char dir[] = "/tmp/quern-pd-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // The reader resolves /pd below this root, which is the file the loop writes through its host
  // path.
  platform::set_root(dir);
  std::string path = std::string(dir) + "/pd";
  for (const auto& c : cases) {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(c.file.data(), 1, c.file.size(), f);
    std::fclose(f);
    char name[32];
    // The filler makes a missing terminator show up as extra letters in the comparison.
    std::memset(name, 'Z', sizeof name);
    bool found = ver::read_product_definition("/pd", name, sizeof name);
    EXPECT_EQ(found, c.name != nullptr) << c.file;
    if (c.name) {
      EXPECT_STREQ(name, c.name) << c.file;
    }
  }
  // The file goes first because rmdir removes only empty folders.
  std::remove(path.c_str());
  ::rmdir(dir);
  // The root is shared by the whole process, so it is reset for the tests that follow.
  platform::set_root("");
}

class StartUp : public IdentityTest {
 protected:
  // pg_gpio is a global that outlives a test. It is released while the board still exists, then
  // cleared so that the next start-up makes a new object. It may be null here, as after the test
  // without the device.
  void TearDown() override {
    if (pg_gpio) pg_gpio->release(pg_gpio);
    pg_gpio = nullptr;
    IdentityTest::TearDown();
  }
};

TEST_F(StartUp, PrintsTheBannerIdentifiesAndMakesTheGpioObject) {
  program({{"HWID", "GSU310C:1:4"}});
  Output o = capture([] { libquern_init(); });
  // Date, time and revision change with every build, so the pattern fixes only their form. The day
  // may begin with a blank, as __DATE__ pads days below 10.
  EXPECT_TRUE(std::regex_match(o.out, std::regex("\033\\[0;32;32m\\[libquern\\] \nlibquern\\.so Build time: "
                                                 "[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} at [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.\n"
                                                 "\033\\[m\033\\[0;32;32m\\[libquern\\] SVN NUM: [0-9]+\\.\n\033\\[m")))
      << o.out;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(IsModel("GSU310C"), 1);
  ASSERT_NE(pg_gpio, nullptr);
  EXPECT_EQ(gpio_write_bit(35, 1), 2);

  // pg_gpio is still set from the first start, and the second call reports that with one error
  // line.
  o = capture([] { libquern_init(); });
  EXPECT_EQ(unlined(o.err), error_line("ver.cpp", "libquern_init", "init pg_gpio"));
}

TEST_F(StartUp, WithoutTheGpioDeviceTheLibraryGoesOnWithoutAGpioObject) {
  // The device goes away before the start, so creating the object fails and pg_gpio stays null.
  board_->cut("/dev/misc/gpio");
  Output o = capture([] { libquern_init(); });
  EXPECT_EQ(pg_gpio, nullptr);
  std::string err = unlined(o.err);
  // Only the end is compared, because the failed open may print lines of its own first.
  EXPECT_TRUE(ends_with(err, error_line("ver.cpp", "libquern_init", "create pg_gpio ret"))) << err;
  // The identity is parsed all the same, so a board without GPIO still knows its model.
  EXPECT_EQ(IsModel("GSU310A"), 1);
  // Users of a line fail with their error instead of calling through a null object.
  o = capture([] {
    EXPECT_EQ(gpio_read_bit(3), -1);
    EXPECT_EQ(gpio_write_bit(3, 1), -1);
  });
  EXPECT_NE(o.err.find("pg_gpio==NULL"), std::string::npos);
}

}  // namespace
}  // namespace quern::test

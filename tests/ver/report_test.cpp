/*
 * Checks what can be asked of a board once it is identified: the printed report, the device
 * identifier text, the boot parameter checks, the audio path and the I2C clock probes. The report,
 * identifier and boot parameter tests first load an identity through the fixture, because the
 * queries answer from globals that the parsing fills. The audio test sets those globals itself,
 * and the probe test works on a simulated bus instead. Output is captured, so the tests also fix
 * which stream each message goes to.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include "devices/i2c.h"
#include "platform/platform.h"
#include "ver_fixture.h"

namespace quern::test {
namespace {

class Report : public IdentityTest {};

TEST_F(Report, ShowsEveryFieldWithItsName) {
  // The elements are hexadecimal and the report prints most of them through name tables. The clock
  // list 1b0_129 gives a cpu_count of 2 with 432 and 297 MHz, and the last element, 2b, is printed
  // as hardware version 43.
  identify_hwid("GSU310A:1:4:2:f:6:5:2:3:3:1:4:1b0_129:2:3:1:5:3:1:2b");
  int r = 0;
  Output o = capture([&] { r = show_dvr_info(); });
  const std::string stars(70, '*');
  EXPECT_EQ(o.out, stars + "\n" +
                       "|                      SYSTEM INFO                                       \n"
                       "|\tproduct_model:\t\t\tGSU310A\n"
                       "|\thwid_ver:\t\t        1\n"
                       "|\tproduct_category:\t  \tGSU\n"
                       "|\tproduct_sub_category:\t\t2\n"
                       "|\tforward video chip:\t\tIMX122\n"
                       "|\tDSP chip:\t\t        dm368\n"
                       "|\tback video chip:\t\tdm368\n"
                       "|\tvideo_channel:\t\t\t2\n"
                       "|\tanalog audio mode:\t\tTW2815\n"
                       "|\taudio_in_channel:\t        0x3\n"
                       "|\taudio_out_channel:\t        0x1\n"
                       "|\tstore interface:\t\tSDIO\n"
                       "|\tcpu_count:\t                2\n"
                       "|\tcpu_clock_freq[0]:              432MHz\n"
                       "|\tcpu_clock_freq[1]:              297MHz\n"
                       "|\talarm_mode:\t\t        ALARM_8IN_2OUT\n"
                       "|\twireless interface:\t\tSDIO\n"
                       "|\thardware encode:\t\tCPLD\n"
                       "|\tvideo_interface:       \t\tSDI_BNC\n"
                       "|\tnet_interface:                  ETHERNET_RJ45_FDDI\n"
                       "|\tintelleg_analyse:            \tYes\n"
                       "|\thardware version:\t\t43\n" +
                       stars + "\n");
  // The result equals the length of the closing line: 70 stars and a newline.
  EXPECT_EQ(r, 71);
  EXPECT_EQ(o.err, "");
}

// Each text puts one code past the end of its table, with zeros before it to reach the right
// field. Codes are read as hexadecimal and printed as decimal, so c shows as 12 and 10 as 16. The
// net_interface line has no colon after the word.
TEST_F(Report, CodesOutsideTheTablesPrintTheirNumber) {
  struct Case {
    const char* hwid;
    const char* line;
  } cases[] = {
      {"M:1:0:0:0:c", "|\tDSP chip:\t\t        unknow: 12\n"},
      {"M:1:9", "|\tproduct_category:\t  \tunknow: 9\n"},
      {"M:1:0:0:10", "|\tforward video chip:\t\tunknow: 16\n"},
      {"M:1:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:9", "|\tnet_interface:                  unknow 9\n"},
      {"M:1:0:0:0:0:0:0:0:0:0:0:0:5", "|\talarm_mode:\t\t        unknow: 5\n"},
      {"M:1:0:0:0:0:0:0:0:0:0:0:0:0:0:3", "|\thardware encode:\t\tunknow: 3\n"},
      {"M:1:0:0:0:0:0:0:0:0:0:0:0:0:0:0:6", "|\tvideo_interface:       \t\tunknow: 6\n"},
  };
  for (const auto& c : cases) {
    identify_hwid(c.hwid);
    Output o = capture([] { show_dvr_info(); });
    EXPECT_NE(o.out.find(c.line), std::string::npos) << c.hwid << "\n" << o.out;
  }
}

TEST_F(Report, DeviceIdentifierText) {
  identify_hwid("GSU310A:1:4");
  char buf[48];
  // The current form leaves the legacy words at zero, so the identifier is sixteen zeros.
  EXPECT_EQ(StrDVRID(buf, 32), 0);
  EXPECT_STREQ(buf, "0000000000000000");

  // A legacy record of version 9 or more: four words, the first padded with blanks.
  write_record({0x89abcdef, 0x12, 0xa, 0xbeef, 15, 6, 1, 5, 4, 3, 7, 2, 1, 0x21, 4, 1, 1, 80});
  identify({});
  // The filler shows where writing stops, and that the terminator is written by the call and not
  // left over.
  std::memset(buf, 'Z', sizeof buf);
  // Words 3 to 0 are joined, eight digits each: beef, a, 12, 89abcdef. That is 32 digits, so 33
  // bytes hold the whole text; with 32 the last digit is dropped.
  EXPECT_EQ(StrDVRID(buf, 33), 0);
  EXPECT_STREQ(buf, "    beef0000000a0000001289abcdef");
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(StrDVRID(buf, 32), 0);  // the terminator stays inside the buffer
  EXPECT_STREQ(buf, "    beef0000000a0000001289abcde");
  EXPECT_EQ(buf[32], 'Z');

  // Word 17 is now 8 and the words after the fourth are otherwise zero. The text is then words 1
  // and 0 alone, 16 digits, although words 2 and 3 still hold values.
  write_record({0x89abcdef, 0x12, 0xa, 0xbeef, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8});
  identify({});
  EXPECT_EQ(StrDVRID(buf, 32), 0);
  EXPECT_STREQ(buf, "0000001289abcdef");

  std::memset(buf, 'Z', sizeof buf);
  // The error message prints the buffer as a string, so it needs an end: the 31 letters before it
  // appear in the expected line.
  buf[31] = 0;
  Output o = capture([&] { EXPECT_EQ(StrDVRID(buf, 31), -1); });
  EXPECT_EQ(unlined(o.err), error_line("ver.cpp", "StrDVRID", "parameter error,pdvrid=" + std::string(31, 'Z') +
                                                                  ", len=31\n"));
  o = capture([] { EXPECT_EQ(StrDVRID(nullptr, 64), -1); });
  EXPECT_EQ(unlined(o.err), error_line("ver.cpp", "StrDVRID", "parameter error,pdvrid=(null), len=64\n"));
}

TEST_F(Report, BootParameterChecks) {
  program({{"HWID", "GSU310A:1"}, {"[product_type]", "DVR_NVR_2000"}});
  // The result is 0 when the environment has an HWID and 1 when it has none, and dvr_hwinfo_new
  // takes the same value.
  EXPECT_EQ(dvr_hwid_info_new(), 0);
  EXPECT_EQ(dvr_hwinfo_new, 0);
  // A part of the stored text is enough: NVR is found inside DVR_NVR_2000. The answers are 1 for
  // found, 0 for not found and -1 when the parameter is missing.
  EXPECT_EQ(check_product_type("NVR"), 1);
  EXPECT_EQ(check_product_type("XVR"), 0);
  Output o = capture([] { EXPECT_EQ(check_fvideo_chip("IMX122"), -1); });
  EXPECT_EQ(unlined(o.out), warn_line("ver.cpp", "check_fvideo_chip", "Get product error\n"));
  capture([] { EXPECT_EQ(set_armboot_para("[fvideo_chip]", "IMX122"), 0); });
  EXPECT_EQ(check_fvideo_chip("IMX"), 1);

  // The new entries replace the old ones, so the product type set above is gone.
  program({{"ethaddr", "00:1a:2b:3c:00:01"}});
  EXPECT_EQ(dvr_hwid_info_new(), 1);
  EXPECT_EQ(dvr_hwinfo_new, 1);
  o = capture([] { EXPECT_EQ(check_product_type("NVR"), -1); });
  EXPECT_EQ(unlined(o.out), warn_line("ver.cpp", "check_product_type", "Get product error\n"));
}

// For type 1 the talkback value decides: 4 answers 1 for direction 1 only, 5 for direction 0 only,
// 3 for both and 0 for neither. A direction other than 0 or 1 gives 1. For type 8 the front video
// chip decides instead: 3 gives 1 and 15 gives 0.
TEST_F(Report, AudioPathOfTheLegacyProducts) {
  struct Case {
    uint32_t type, talkback;
    uint16_t fvideo;
    int direction, result;
  } cases[] = {
      {6, 0, 0, 0, 1},  {8, 0, 3, 1, 1}, {8, 0, 15, 0, 0}, {1, 0, 0, 2, 1},  {1, 0, 0, -1, 1},
      {1, 4, 0, 1, 1},  {1, 4, 0, 0, 0}, {1, 5, 0, 1, 0},  {1, 5, 0, 0, 1},  {1, 0, 0, 0, 0},
      {1, 0, 0, 1, 0},  {1, 3, 0, 0, 1}, {1, 3, 0, 1, 1},
  };
  for (const auto& c : cases) {
    // Nothing is parsed again between the cases, so all three inputs are set each time; otherwise
    // a value from the case before would stay.
    g_dvr_hwinfo[0] = c.type;
    g_dvr_hwinfo[7] = c.talkback;
    dev_hwinfo.fvideo_chip = c.fvideo;
    EXPECT_EQ(get_audio_info(c.direction), c.result)
        << c.type << " " << c.talkback << " " << c.fvideo << " " << c.direction;
  }
}

TEST_F(Report, I2cProbesTellWhichClockIsFitted) {
  auto bus = board_->device<sim::I2cBusDevice>("/dev/i2c-0");
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(isSmallRamRtc(), 0);
  // The address is decimal 50, not 0x50. The same probe changes from 0 to 1 once a chip answers
  // there.
  bus->add_chip(50);
  EXPECT_EQ(isSmallRamRtc(), 1);
  auto t = bus->transfers();
  // Both probes reached the bus, the unanswered one too. Each is a single write message (flags 0)
  // of one byte.
  ASSERT_EQ(t.size(), 2u);
  for (auto& transfer : t) {
    ASSERT_EQ(transfer.size(), 1u);
    EXPECT_EQ(transfer[0].addr, 50);
    EXPECT_EQ(transfer[0].flags, 0);
    EXPECT_EQ(transfer[0].data, bytes({16}));
  }

  // This chip takes register addresses of two bytes, so 0x123 goes out high byte first, as 01 23.
  bus->add_chip(0x51, 2);
  int fd = platform::open("/dev/i2c-0", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(I2cAddrProbe(fd, 0x51, 0x123), 0);
  EXPECT_EQ(bus->transfers().back()[0].data, bytes({0x01, 0x23}));
  EXPECT_EQ(I2cRtcProbe(fd, 0x51, 0x7), 0);
  EXPECT_EQ(I2cRtcProbe(fd, 0x68, 0), -1);
  EXPECT_EQ(I2cAddrProbe(fd, 0x68, 0), -1);
  platform::close(fd);

  // Without the bus device the answer is -1, which keeps "cannot tell" apart from 0, "no such
  // chip".
  board_->cut("/dev/i2c-0");
  Output o = capture([] { EXPECT_EQ(isSmallRamRtc(), -1); });
  EXPECT_EQ(unlined(o.out), error_line("ver.cpp", "isSmallRamRtc", "Open device /dev/i2c-0 fail!\n"));
  EXPECT_EQ(o.err, "");
}

}  // namespace
}  // namespace quern::test

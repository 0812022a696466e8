/*
 * Drives the finger module's transport from the bottom up: packets and command blocks built in
 * plain buffers, sense and status codes sorted into categories, then requests sent through the SG
 * layer to a simulated module. The pure functions need no board; the fixture's tests share the
 * module, its power lines and a clock that records sleeps. Records and sleeps are cleared just
 * before the call under test, so the counts that follow belong to that call alone. Power and
 * device faults change what later opens and requests see, so a test undoes them before it goes on
 * to a working device.
 */
#include <cstring>
#include <fcntl.h>

#include "platform/sg.h"
#include "usb_fixture.h"

namespace quern::test {
namespace {

using sim::UsbFingerDevice;
using F = UsbFingerDevice::AnswerFault;

const std::string kUnit = "../src/fingerprint/BRxAlg_usb_finger.cpp";
const std::string kComm = "../src/fingerprint/usb_finger_comm.cpp";

// CRC-16 of the polynomial, bit by bit.
uint16_t crc_bits(const uint8_t* b, size_t n) {
  // The remainder starts at 0 and gets no final inversion. A different start value would still be
  // a valid CRC but would not match the packets.
  uint16_t c = 0;
  for (size_t i = 0; i < n; ++i) {
    c ^= static_cast<uint16_t>(b[i] << 8);
    // Bit 15 decides before the shift whether the polynomial is applied, and the cast drops the
    // bit shifted out. For the single byte 0x01, c starts as 0x0100, reaches 0x8000 after seven
    // shifts and becomes 0x1021 on the eighth, which is the value expected in CRC16Table[1].
    for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
  }
  return c;
}

TEST(UsbFingerPacket, HeaderLengthAndChecksum) {
  // The table is the polynomial's: every entry is the CRC of its byte followed by a zero byte.
  for (int i = 0; i < 256; ++i) {
    uint8_t two[2] = {static_cast<uint8_t>(i), 0};
    ASSERT_EQ(CRC16Table[i], crc_bits(two, 1)) << i;
  }
  // The lengths run from an empty packet to 1023, the largest one accepted; the refusal test takes
  // over at 1024.
  struct Case {
    int n;
    uint16_t id;
  } cases[] = {{0, 817}, {1, 803}, {4, 835}, {814, 834}, {1023, 1}};
  std::vector<uint8_t> data(1023);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // A packet is 17 header bytes, n data bytes and 2 CRC bytes, so 19 + n. The four extra 0xAA
    // bytes are there to expose an overrun.
    std::vector<uint8_t> buf(19 + c.n + 4, 0xAA);
    ASSERT_EQ(Construct_Cmd_XferBuf(buf.data(), c.id, data.data(), c.n), 0);
    // The id and the length go out low byte first: id 817 is 0x0331 and gives 0x31, 0x03, while
    // length 1023 gives 0xFF, 0x03.
    const std::vector<uint8_t> head = {0xEF, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                                       static_cast<uint8_t>(c.id), static_cast<uint8_t>(c.id >> 8), 0x01,
                                       static_cast<uint8_t>(c.n), static_cast<uint8_t>(c.n >> 8)};
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 17), head);
    EXPECT_EQ(0, std::memcmp(buf.data() + 17, data.data(), c.n));
    // The checksum covers the header as well as the data and is stored low byte first, so it has
    // to be computed after the id and length are in place.
    const uint16_t crc = crc_bits(buf.data(), 17 + c.n);
    EXPECT_EQ(buf[17 + c.n], crc & 0xFF);
    EXPECT_EQ(buf[18 + c.n], crc >> 8);
    EXPECT_EQ(buf[19 + c.n], 0xAA);  // nothing written past the packet
  }
}

TEST(UsbFingerPacket, RefusesDataLengthsOutsideThePacket) {
  std::vector<uint8_t> buf(1100), data(1100);
  // One byte too many, a negative length, and a length without data. A null pointer is refused
  // here only because n is 5; with n = 0 it is accepted, as the transport tests below rely on.
  for (auto [n, p] : {std::pair{1024, data.data()}, std::pair{-1, data.data()}, std::pair{5, (uint8_t*)nullptr}}) {
    Output o = capture([&] { EXPECT_EQ(Construct_Cmd_XferBuf(buf.data(), 803, p, n), -1); });
    EXPECT_TRUE(contains(o.out, "invalid data len[" + std::to_string(n) + "]")) << o.out;
  }
}

TEST(UsbFingerCdb, SixByteBlocksOnly) {
  // op_size carries the opcode in its high byte and the block's size in its low byte: 0x8606 is
  // opcode 0x86 in 6 bytes, 0x280A asks for 10 bytes and is refused. The count has one byte, so
  // 256 blocks are written as 0 and 257 cannot be expressed.
  struct Case {
    int op_size;
    uint32_t lba, count;
    int result;
    std::vector<uint8_t> cdb;
    const char* message;
  } cases[] = {
      {0x8606, 0, 0, 0, {0x86, 0, 0, 0, 0, 0}, nullptr},
      {0x8506, 0x123456, 256, 0, {0x85, 0x12, 0x34, 0x56, 0, 0}, nullptr},
      {0x2806, 0xAB, 255, 0, {0x28, 0, 0, 0xAB, 255, 0}, nullptr},
      {0x280A, 0, 1, -1, {}, " cdb size 10 is not supported yet!!"},
      {0x0806, 0, 257, -1, {}, "for 6 byte commands, maximum number of blocks is 256\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op_size);
    uint8_t cdb[16];
    std::memset(cdb, 0xEE, sizeof cdb);
    Output o = capture([&] { EXPECT_EQ(sg_build_cdb(cdb, c.op_size, c.lba, c.count), c.result); });
    if (c.result == 0) {
      EXPECT_EQ(std::vector<uint8_t>(cdb, cdb + 6), c.cdb);
      // The 0xEE fill shows that a six-byte block stops at byte 5, even though the array has room
      // for 16.
      EXPECT_EQ(cdb[6], 0xEE);
    }
    if (c.message) {
      EXPECT_TRUE(contains(o.out, std::string(c.message) + "\033[m")) << o.out;
    }
  }
}

TEST(UsbFingerSense, Categories) {
  // Fixed-format sense keeps the key in byte 2 and the two additional codes in bytes 12 and 13.
  // Byte 7 counts the bytes after the first eight, so 10 declares all 18 as valid.
  auto fixed = [](uint8_t key, uint8_t asc, uint8_t ascq = 0, uint8_t code = 0x70) {
    std::vector<uint8_t> s(18, 0);
    s[0] = code;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
  };
  // Descriptor format puts the key in byte 1 and the code in byte 2, so the response code in byte
  // 0 must be looked at before either is read.
  auto descriptor = [](uint8_t key, uint8_t asc, uint8_t code = 0x72) {
    return std::vector<uint8_t>{code, key, asc, 0, 0, 0, 0, 0};
  };
  // Opcode 0x20 with a nonzero qualifier falls back from -4 to the general -5. In the last row
  // byte 7 is 4, so only 8 + 4 = 12 bytes count; the 0x20 at index 12 lies outside them and the
  // result is again -5.
  struct Case {
    const char* what;
    std::vector<uint8_t> sense;
    int expected;
  } cases[] = {
      {"no sense", fixed(0, 0), 0},
      {"recovered", fixed(1, 0x17), -1},
      {"not ready", fixed(2, 4), -1},
      {"unit attention", fixed(6, 0x29), -1},
      {"invalid opcode", fixed(5, 0x20), -4},
      {"invalid opcode, qualifier", fixed(5, 0x20, 1), -5},
      {"invalid field", fixed(5, 0x24), -5},
      {"data protect", fixed(7, 0x27), -7},
      {"copy aborted", fixed(10, 0), -6},
      {"aborted, protection", fixed(11, 0x10), -7},
      {"aborted", fixed(11, 0x47), -6},
      {"key 12", fixed(12, 0), -1},
      {"deferred", fixed(7, 0, 0, 0x71), -7},
      {"descriptor", descriptor(5, 0x20), -4},
      {"descriptor, deferred", descriptor(11, 0x10, 0x73), -7},
      {"not sense data", {0x45, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20}, -1},
      {"too short", {0x70, 0}, -1},
      {"codes past the additional length", {0x70, 0, 5, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0x20, 0}, -5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sg_err_category_sense(c.sense.data(), static_cast<int32_t>(c.sense.size())), c.expected) << c.what;
  }
  EXPECT_EQ(sg_err_category_sense(nullptr, 18), -1);

  // The same sense data goes with every row. It classifies as -4, so a -4 below means the sense
  // was consulted, and other results come from the status values themselves.
  const auto check = fixed(5, 0x20);
  // Driver 0x18 acts like 8 and 0x10 like 0, so the high four bits of the driver status do not
  // count in these rows.
  struct Status {
    int scsi, host, driver;
    int expected;
  } statuses[] = {
      {0, 0, 0, 0},    {0x02, 0, 0, -4},  {0x22, 0, 0, -4}, {0, 0, 8, -4}, {0, 0, 0x18, -4},
      {0, 1, 0, -2},   {0, 3, 0, -2},     {0, 5, 0, -1},    {0, 7, 0, -1}, {0, 0, 6, -2},
      {0, 4, 0, -8},   {0x08, 0, 0, -8},  {0, 0, 0x10, 0},
  };
  for (const Status& s : statuses) {
    EXPECT_EQ(sg_err_category_sub(0, s.scsi, s.host, s.driver, check.data(), 18), s.expected)
        << s.scsi << " " << s.host << " " << s.driver;
  }
}

class UsbFingerTransport : public UsbFingerTest {};

TEST_F(UsbFingerTransport, SearchSkipsTheDiskAndTakesTheModule) {
  int fd = -1;
  Output o = capture([&] { fd = search_file_path(5); });
  ASSERT_GE(fd, 0) << o.out;
  EXPECT_TRUE(contains(o.out, "dev path:/dev/sg1 \n")) << o.out;
  // The search may reach the module before the disk and stop there, so the disk's type line is
  // demanded only if the disk was tried.
  if (contains(o.out, "dev path:/dev/sg0")) {
    EXPECT_TRUE(contains(o.out, "error  type =[0]\n")) << o.out;
  }
  EXPECT_FALSE(module_->records(sim::Op::Open).empty());
  // The search hands back an open descriptor, and the caller has to close it.
  platform::close(fd);

  // Only the disk answers type 0; with the module cut, type 5 finds nothing.
  board_->cut(UsbFingerDevice::kPath);
  o = capture([&] { EXPECT_EQ(search_file_path(5), -1); });
  EXPECT_TRUE(contains(o.out, "error  type =[0]\n")) << o.out;
  board_->restore(UsbFingerDevice::kPath);

  module_->inject(sim::Fault::fail_ioctl(platform::kSgGetScsiId, EIO));
  o = capture([&] { EXPECT_EQ(search_file_path(5), -1); });
  EXPECT_TRUE(contains(o.out, "SG_GET_SCSI_ID  falied =[-1]\n")) << o.out;
}

TEST_F(UsbFingerTransport, FlattenedRequestCarriesCommandDataAndSense) {
  int fd = platform::open("/dev/sg1", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};  // not a command of the module
  uint8_t data[36] = {};
  uint8_t sense[8] = {};
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.dxfer_direction = SG_DXFER_FROM_DEV;
  h.cmd_len = 6;
  h.cmdp = cdb;
  h.dxferp = data;
  h.dxfer_len = sizeof data;
  h.sbp = sense;
  h.mx_sb_len = sizeof sense;  // less than the module's 18 bytes
  // Zero means only that the request was carried out. The command itself failed, which shows in
  // the status, the sense data and the residue: all 36 bytes are still outstanding.
  ASSERT_EQ(platform::sg_io(fd, &h), 0);
  EXPECT_EQ(h.status, 0x02);
  // The masked status is the status shifted right by one, so 0x02 becomes 0x01.
  EXPECT_EQ(h.masked_status, 0x01);
  // The length written is cut to the caller's 8 bytes; copying the module's 18 would run past the
  // array.
  EXPECT_EQ(h.sb_len_wr, sizeof sense);
  EXPECT_EQ(sense[0], 0x70);
  EXPECT_EQ(sense[2], 5);
  EXPECT_EQ(h.resid, 36);
  auto reqs = sg_requests();
  ASSERT_EQ(reqs.size(), 1u);
  platform::SgFlatHeader flat;
  std::memcpy(&flat, reqs[0].in.data(), sizeof flat);
  EXPECT_EQ(flat.dxfer_direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(flat.cmd_len, 6);
  EXPECT_EQ(flat.dxfer_len, 36u);
  // The command bytes follow directly after the flat header in the request.
  EXPECT_EQ(std::vector<uint8_t>(reqs[0].in.begin() + sizeof flat, reqs[0].in.begin() + sizeof flat + 6),
            std::vector<uint8_t>(cdb, cdb + 6));

  h.interface_id = 'Q';
  // Cleared first, so that an old errno value cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(platform::sg_io(fd, &h), -1);
  EXPECT_EQ(errno, ENOSYS);
  h.interface_id = 'S';
  // The data pointer still refers to 36 bytes, so this length has to be refused before any data
  // moves.
  h.dxfer_len = 200 * 1024;
  EXPECT_EQ(platform::sg_io(fd, &h), -1);
  EXPECT_EQ(errno, EINVAL);
  platform::close(fd);
}

TEST_F(UsbFingerTransport, BuffersRefuseLengthsBeyondThem) {
  DevRecord d;
  std::vector<uint8_t> big(USB_FINGER_DATA_BUF_SZ + 1, 1);
  // The choice selects the buffer and with it the limit: 0 takes up to USB_FINGER_DATA_BUF_SZ
  // bytes, 1 takes 64, and 2 has no buffer, so even one byte is refused.
  struct Case {
    int choice;
    uint32_t length;
    int result;
  } cases[] = {{0, USB_FINGER_DATA_BUF_SZ, 0}, {0, USB_FINGER_DATA_BUF_SZ + 1, -1}, {1, 64, 0}, {1, 65, -1},
               {2, 1, -1}};
  for (const Case& c : cases) {
    Output o = capture(
        [&] { EXPECT_EQ(sg_build_sgio_hdr(&d.dev, SG_DXFER_TO_DEV, big.data(), c.length, c.choice), c.result); });
    if (c.result < 0) {
      EXPECT_TRUE(has_error_line(o.out, kComm, "sg_build_sgio_hdr", "sd_build_sgio_hdr erro xfer sz\n"));
    }
  }
}

TEST_F(UsbFingerTransport, ReadPacketRetriesTimeOutsWithinItsLimit) {
  DevRecord d;
  capture([&] { d.dev.fd = search_file_path(5); });
  ASSERT_GE(d.dev.fd, 0);
  uint8_t packet[19];
  ASSERT_EQ(Construct_Cmd_XferBuf(packet, 838, nullptr, 0), 0);
  // The time-out buys one read per 200 ms and at least one: 3000 gives 15, 400 gives 2, and 199
  // still gives 1. A fault count of -1 lasts through all reads; with 3 faults the fourth read
  // succeeds.
  struct Case {
    int timeout, faults;
    int result;
    size_t reads;
  } cases[] = {{3000, -1, -2, 15}, {3000, 3, 0, 4}, {100, -1, -2, 1}, {199, -1, -2, 1}, {400, -1, -2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    // Sent before the records are cleared, so the command is not counted among the reads.
    ASSERT_EQ(WR_Cmd(&d.dev, SG_DXFER_TO_DEV, packet, sizeof packet, 0, 0x8606), 0);
    module_->fault_answers(F::Silent, c.faults);
    module_->clear_records();
    clock_.clear_sleeps();
    EXPECT_EQ(Read_packet(&d.dev, 23, c.timeout), c.result);
    module_->fault_answers(F::None);
    EXPECT_EQ(sg_requests().size(), c.reads);
    // Waits fall between reads and not after the last: 15 reads have 14 waits, and a single read
    // has none.
    EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>(c.reads - 1, 200));
  }
}

TEST_F(UsbFingerTransport, ReadPacketRejectsABadChecksumAtOnce) {
  DevRecord d;
  capture([&] { d.dev.fd = search_file_path(5); });
  uint8_t packet[19];
  ASSERT_EQ(Construct_Cmd_XferBuf(packet, 838, nullptr, 0), 0);
  ASSERT_EQ(WR_Cmd(&d.dev, SG_DXFER_TO_DEV, packet, sizeof packet, 0, 0x8606), 0);
  module_->fault_answers(F::BadCrc);
  module_->clear_records();
  clock_.clear_sleeps();
  Output o = capture([&] { EXPECT_EQ(Read_packet(&d.dev, 23, 3000), -1); });
  EXPECT_TRUE(contains(o.out, "check sum error temp[")) << o.out;
  EXPECT_EQ(sg_requests().size(), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());

  // A check condition is no time-out: no retry either.
  ASSERT_EQ(WR_Cmd(&d.dev, SG_DXFER_TO_DEV, packet, sizeof packet, 0, 0x8606), 0);
  // One answer with key 5 and code 0x20, the pair the sense table maps to -4.
  module_->fault_answers(F::Sense, 1, 5, 0x20);
  module_->clear_records();
  EXPECT_EQ(Read_packet(&d.dev, 23, 3000), -4);
  EXPECT_EQ(sg_requests().size(), 1u);
}

TEST_F(UsbFingerTransport, PowerResetCyclesBothLinesAndFindsTheModuleAgain) {
  DevRecord d;
  capture([&] { d.dev.fd = search_file_path(5); });
  ASSERT_GE(d.dev.fd, 0);
  board_->gpio().clear_records();
  clock_.clear_sleeps();
  Output o = capture([&] { EXPECT_GE(reset_device_by_power(&d.dev), 0); });
  std::vector<std::vector<uint8_t>> writes;
  for (auto& r : board_->gpio().records(sim::Op::Write)) writes.push_back(r.in);
  // Each write is a line number and a level. Both lines go low before either comes back up, so the
  // module loses all its power in between.
  EXPECT_EQ(writes, (std::vector<std::vector<uint8_t>>{{61, 0}, {63, 0}, {61, 1}, {63, 1}}));
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{500, 1000}));
  EXPECT_EQ(module_->power_cycles(), 1);
  EXPECT_GE(d.dev.fd, 0);
  EXPECT_EQ(d.dev.capacity, 1000u);
  EXPECT_TRUE(contains(o.out, "capacity: 1000 \n")) << o.out;

  // The module does not come back: twelve searches, a second apart.
  module_->refuse_open(ENODEV);
  clock_.clear_sleeps();
  o = capture([&] { EXPECT_LT(reset_device_by_power(&d.dev), 0); });
  EXPECT_TRUE(contains(o.out, "reset device failed end --------\n")) << o.out;
  EXPECT_EQ(count(o.out, "can't open  file:[/dev/sg1]\n"), 12u);
  // Two waits belong to the power cycle and eleven lie between the twelve searches, 12.5 seconds
  // in all on the test clock.
  std::vector<int64_t> waits = {500, 1000};
  waits.insert(waits.end(), 11, 1000);
  EXPECT_EQ(clock_.sleeps_ms(), waits);
  // A failed reset leaves -1 in the record, not the number of the descriptor it held before.
  EXPECT_EQ(d.dev.fd, -1);
}

TEST_F(UsbFingerTransport, TheModuleIsGoneWhileAPowerLineIsLow) {
  struct Case {
    int low_line;
  } cases[] = {{61}, {63}};
  for (const Case& c : cases) {
    // Only one line is lowered per row, which shows that the module needs both.
    gpio_write_bit(c.low_line, 0);
    EXPECT_FALSE(module_->powered());
    EXPECT_LT(platform::open("/dev/sg1", O_RDWR), 0);
    gpio_write_bit(c.low_line, 1);
    EXPECT_TRUE(module_->powered());
    int fd = platform::open("/dev/sg1", O_RDWR);
    EXPECT_GE(fd, 0);
    platform::close(fd);
  }
  // A descriptor opened before the power went stays dead.
  int fd = platform::open("/dev/sg1", O_RDWR);
  gpio_write_bit(61, 0);
  struct sg_scsi_id id{};
  EXPECT_LT(platform::ioctl(fd, platform::kSgGetScsiId, &id, sizeof id), 0);
  EXPECT_EQ(errno, ENODEV);
  platform::close(fd);
  gpio_write_bit(61, 1);
}

}  // namespace
}  // namespace quern::test

// A virtual board whose identity the test chooses.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <quern/env.h>
#include <quern/gpio.h>
#include <quern/ver.h>

#include "../env/env_fixture.h"
#include "misc/ver.h"

namespace quern::test {

class IdentityTest : public EnvBoardTest {
 protected:
  using EnvBoardTest::EnvBoardTest;
  // The board's flash holds these entries; the identity is parsed again. Returns the output.
  Output identify(const EnvList& list) {
    program(list);
    return capture([] { dvr_info_init(); });
  }
  Output identify_hwid(const std::string& hwid) { return identify({{"HWID", hwid}}); }
  // The legacy record file "/mnt/mtdblock1": the magic, then the words.
  void write_record(const std::vector<uint32_t>& words, uint32_t magic = ver::kLegacyMagic) {
    std::string raw;
    auto put = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) raw += static_cast<char>(v >> (8 * i));
    };
    put(magic);
    for (size_t i = 0; i < 20; ++i) put(i < words.size() ? words[i] : 0);
    write_file(ver::kLegacyRecord, raw);
  }
};

}  // namespace quern::test

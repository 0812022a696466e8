// Memory that runs out inside the library: each entry point below is called with its first,
// second, third... allocation failing. Every such call fails with the entry point's failure value
// (never ends the process), what was stored stays as it was, nothing leaks (ASan checks at exit),
// and the same call with memory to spare then works.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <quern/env.h>
#include <quern/net.h>

#include "../env/env_fixture.h"
#include "walk.h"

namespace quern::test {
namespace {

std::string env_value(const char* name) {
  char v[512] = {0};
  return get_armboot_para(name, v, sizeof v) == 0 ? std::string(v) : std::string("<missing>");
}

class EnvOutOfMemory : public EnvBoardTest {};

TEST_F(EnvOutOfMemory, ASetThatRunsOutKeepsTheStoredEnvironment) {
  const EnvList stored = {{"ipaddr", "10.0.0.1"}, {"HWID", "GSU310A:1:4"}};
  program(stored);
  int failures = walk_allocations(
      [&](long n) {
        // Each call as a process of its own would make it: from the flash, with no shared copy yet.
        program(stored);
        return quietly_failing_at(n, [] { return set_armboot_para("ipaddr", "10.0.0.2"); });
      },
      [&](int32_t r, bool failed) {
        if (!failed) return;
        // The result says what the flash holds: the old entries after -1, the new one after 0
        // (memory that ran out only for tidying up after the sector took the new image).
        EnvList now = r == 0 ? EnvList{{"HWID", "GSU310A:1:4"}, {"ipaddr", "10.0.0.2"}} : stored;
        EXPECT_TRUE(r == -1 || r == 0) << r;
        EXPECT_EQ(list_of(mtd().contents()), now) << r;
        EXPECT_EQ(env_value("ipaddr"), now.back().first == "ipaddr" ? now.back().second : now.front().second);
      });
  EXPECT_GT(failures, 0);
  EXPECT_EQ(env_value("ipaddr"), "10.0.0.2");
  reboot();
  EXPECT_EQ(env_value("ipaddr"), "10.0.0.2");
}

TEST_F(EnvOutOfMemory, ALookupThatRunsOutFailsAndTheNextOneFinds) {
  program({{"ipaddr", "10.0.0.1"}});
  int failures = walk_allocations(
      [&](long n) {
        reboot();
        return quietly_failing_at(n, [] {
          char v[32] = {0};
          int32_t r = get_armboot_para("ipaddr", v, sizeof v);
          return r == 0 && std::string(v) != "10.0.0.1" ? -2 : r;
        });
      },
      [&](int32_t r, bool failed) {
        // Memory that ran out only where the lookup can do without it finds all the same.
        if (failed) {
          EXPECT_TRUE(r == -1 || r == 0) << r;
        } else {
          EXPECT_EQ(r, 0);
        }
      });
  EXPECT_GT(failures, 0);
}

class NetOutOfMemory : public RootTest {};

TEST_F(NetOutOfMemory, AKeyFileWriteThatRunsOutLeavesTheFileAsItWas) {
  const std::string old = "HOSTIP = 10.0.0.1\nSUBMASK = 255.255.255.0\n";
  const std::string path = "/mnt/mtd/Config/network";
  const std::string now = "HOSTIP = 10.0.0.9\nSUBMASK = 255.255.255.0\n";
  int failures = walk_allocations(
      [&](long n) {
        write_file(path, old);
        return quietly_failing_at(n, [&] { return SetValueByKey(path.c_str(), "HOSTIP", "10.0.0.9"); });
      },
      [&](int32_t r, bool failed) {
        // This writer's failure is 0: the file is the old one then, and the new one after 1.
        ASSERT_TRUE(r == 0 || r == 1) << r;
        if (!failed) {
          EXPECT_EQ(r, 1);
        }
        EXPECT_EQ(read_file(path), r == 1 ? now : old);
      });
  EXPECT_GT(failures, 0);
  EXPECT_EQ(read_file(path), now);
}

TEST_F(NetOutOfMemory, TheDnsSettingsAreReadOrTheCallFails) {
  write_file("/mnt/mtd/Config/resolv.conf", "nameserver 10.0.0.53\nnameserver 10.0.0.54\n");
  int failures = walk_allocations(
      [&](long n) {
        return quietly_failing_at(n, [] {
          char a[32] = {0}, b[32] = {0};
          int32_t r = NetGetDNSAddress(a, sizeof a, b, sizeof b);
          return r == 0 && (std::string(a) != "10.0.0.53" || std::string(b) != "10.0.0.54") ? -2 : r;
        });
      },
      [&](int32_t r, bool failed) {
        EXPECT_EQ(r, failed ? -1 : 0);
        if (failed) {
          EXPECT_EQ(errno, ENOMEM);
        }
      });
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace quern::test

#define QUERN_UNIT "../src/misc/sys.cpp"
// The factory reset: the LED blinks, the network settings and the CMOS network bytes go, the
// device's reset script runs around the deletion of the settings, logs and databases, and the
// board reboots.
#include <cstdio>
#include <sys/wait.h>

#include <quern/spi.h>
#include <quern/sys.h>
#include <quern/system.h>
#include <quern/ver.h>

#include "misc/sys_reset.h"
#include "misc/ver.h"
#include "module/entry.h"
#include "module/log.h"
#include "platform/platform.h"
#include "platform/storage.h"

namespace quern {

namespace {

constexpr int kBlinks = 10;
constexpr uint32_t kBlinkMs = 500;

const char* const kTrees[] = QUERN_RESET_TREES;
const char* const kFolders[] = {"/mnt/mtd/Config", "/mnt/mtd/Log", "/mnt/backup/Config", "/mnt/mtd/Database",
                                "/mnt/backup/Database"};

// The script by path with its one word: no command line to parse. False when it did not run or
// ended with a status other than 0.
bool run_script(const char* word) {
  char sh[] = "sh";
  char* argv[] = {sh, const_cast<char*>(QUERN_RESET_SCRIPT), const_cast<char*>(word), nullptr};
  platform::RunResult r = platform::run("/bin/sh", argv);
  return r.signals_ok && r.waited && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

}  // namespace

void delete_tree(const char* path) {
  platform::remove_tree(path, [](bool is_dir, int) {
    log_line(stdout, LogForm::Error, QUERN_UNIT, "SYS_deleteFile", __LINE__, "%s",
             is_dir ? "rmdir pPath failed\n" : "remove pPath failed\n");
  });
}

}  // namespace quern

using namespace quern;

extern "C" void SYS_resetSystem(void) noexcept try {
  if (mcuIsInit()) {
    const uint8_t on[2] = {1, 1}, off[2] = {1, 0};
    for (int i = 0; i < kBlinks; ++i) {
      SPI_putLedData(on, 2);
      platform::sleep_ms(kBlinkMs);
      SPI_putLedData(off, 2);
      platform::sleep_ms(kBlinkMs);
    }
  }
  QINFO("i will clear config and reboot\n");
  std::fputs("SYS_resetSystem 1\n", stderr);
  if (ver::any_model({"TBC610D", "QLM750A", "TAC620A"})) resetIp();
  std::fputs("SYS_resetSystem 2\n", stderr);
  platform::storage().sync();

  if (!run_script("start")) QINFO("Call cmd 'resetSystem.sh start' Failed!\n");
  for (const char* tree : kTrees) delete_tree(tree);
  if (!run_script("end")) QINFO("Call cmd 'resetSystem.sh end' Failed!\n");
  for (const char* folder : kFolders) platform::mkdir(folder, 0755);

  platform::storage().sync();
  std::fputs("SYS_resetSystem 3\n", stderr);
  rebootSystem();
} QUERN_CATCH_THEN(rebootSystem())

// quernctl mcu upgrade FILE: reprograms this product's MCU, with a progress bar. A file that
// begins with the upgrade header goes through the block entry point, anything else is taken as
// the bare image.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <quern/quern.h>

#include "answer.h"
#include "progress.h"
#include "quernctl.h"

namespace {

struct Args {
  std::string file;
  bool verbose = false;
};

// The image bytes the procedure will send, as the entry points cut the file.
size_t image_size(const std::vector<uint8_t>& file, bool header) {
  if (!header) return file.size();
  if (IsModel("QLM750A") && file.size() >= 32 &&
      (std::memcmp(file.data() + 8, "EFM32", 5) == 0 || std::memcmp(file.data() + 8, "STM8L", 5) == 0))
    return file.size() - 32;
  return file.size() - 8;
}

bool door_station() {
  for (const char* m : {"GSU310A", "GSU320A", "GSU310B", "GSU320B", "GSU310C", "QWU500B"})
    if (IsModel(m)) return true;
  return false;
}

// The library writes the counter from the upgrade's thread; the bar only reads it.
__attribute__((no_sanitize("thread"))) int32_t read_progress(const int32_t* p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}

void draw(int32_t done, size_t total, bool final) {
  size_t d = done < 0 ? 0 : static_cast<size_t>(done);
  if (total && d > total) d = total;
  char text[64];
  std::snprintf(text, sizeof text, "%3d%% %zu/%zu bytes", total ? static_cast<int>(d * 100 / total) : 100, d, total);
  quernctl::draw_bar(d, total, text, final);
}

quernctl::Registrar upgrade(95, [](CLI::App& app) {
  static Args a;
  // The "mcu" group may exist already (its other commands are registered before this one).
  CLI::App* mcu = nullptr;
  try {
    mcu = app.get_subcommand("mcu");
  } catch (const CLI::OptionNotFound&) {
    mcu = app.add_subcommand("mcu", "the front-panel MCU");
    mcu->require_subcommand(1);
  }
  auto* up = mcu->add_subcommand("upgrade", "reprogram the MCU from FILE (an upgrade file or a bare image)");
  up->add_option("FILE", a.file, "the firmware")->required()->check(CLI::ExistingFile);
  up->add_flag("-v,--verbose", a.verbose, "show the library's lines as it goes");
  up->callback([] {
    std::ifstream in(a.file, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return quernctl::set_status(quernctl::fail("cannot read " + a.file));
    if (file.size() > 0x7FFFFFFF) {
      errno = 0;
      return quernctl::set_status(quernctl::fail(a.file + " is too large for an MCU"));
    }
    const bool header = file.size() >= 8 && std::memcmp(file.data(), MCU_UPGRADE_MAGIC, 8) == 0;
    const size_t total = image_size(file, header);
    quernctl::LibraryLog log(a.verbose);
    int32_t result = -1;
    int32_t progress = 0;
    {
      quernctl::library_output_to(log.file());
      // The links an application's face board would have started (door stations start theirs
      // at the first frame sent).
      if (!door_station()) SPI_createRxThread();
      if (IsModel("QLM750A")) SPI2_createRxThread();
      std::atomic<bool> done{false};
      std::thread worker([&] {
        UpgradeDataBlock block{file.data(), static_cast<int32_t>(file.size())};
        result = header ? upgradeMCUVWrapper(nullptr, &block, 1, &progress)
                        : upgradeMCUWrapper(nullptr, file.data(), static_cast<int32_t>(file.size()), &progress);
        done = true;
      });
      const bool bar = ::isatty(STDERR_FILENO) || !a.verbose;
      while (!done) {
        if (bar) draw(read_progress(&progress), total, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      worker.join();
      if (bar) draw(result == 0 ? static_cast<int32_t>(total) : progress, total, true);
      if (result == 0 && quernctl::json())
        quernctl::answer(quern::tools::Json().object().field("upgraded_bytes", static_cast<unsigned long>(total)).end());
      else if (result == 0)
        quernctl::answer("upgraded: " + std::to_string(total) + " bytes");
    }
    if (result != 0) {
      log.show_tail(12);
      errno = 0;
      quernctl::set_status(quernctl::fail("the MCU upgrade failed after " + std::to_string(progress) + " of " +
                                          std::to_string(total) + " bytes"));
    }
    // The links' receive threads never end: leave without unwinding under them.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(result == 0 ? 0 : 1);
  });
});

}  // namespace

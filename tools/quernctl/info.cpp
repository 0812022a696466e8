// quernctl info: the library's hardware report of the product it identified.
#include <cerrno>

#include <quern/quern.h>

#include "quernctl.h"

namespace {

quernctl::Registrar info(5, [](CLI::App& app) {
  app.add_subcommand("info", "print the hardware report (model, chips, interfaces, versions)")
      ->callback([] {
        if (show_dvr_info() < 0) {
          errno = 0;
          quernctl::set_status(quernctl::fail("info: cannot print the report"));
        }
      });
});

}  // namespace

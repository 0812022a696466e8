// createCommPort: which implementation serves a port on this product (the local UART and the
// door-station link, or the front-panel MCU's channels).
#include <quern/comm.h>
#include <quern/ver.h>

#include "misc/ver.h"
#include "module/entry.h"
#include "module/log.h"

namespace {

// Chooses the implementation behind a serial port from the product model. createCommPort checks
// its pointers, do_create_comm_port looks the model up in two lists and calls the matching
// creator, and the result is logged and passed back. A model in neither list gets -1.
const char* const kLocalPorts[] = {"GSU310A", "GSU320A", "GSU310B", "GSU320B", "GSU310C", "GSU470B", "GSU460C",
                                   "RMU210",  "QWU500B", "CSU100A", "RMU275",  "GSU725",  "RMU340D"};
const char* const kMcuPorts[] = {"RMU280",  "GSU540",  "GSU900A", "GSU480B", "RMU215",  "RMU216",
                                 "RMU265",  "ZGW500A", "BXU810",  "BXU820C", "RMU660D", "RMU270W",
                                 "LXU830A", "RMU330A", "TBC610D", "RMU670D", "QLM750A", "TAC620A",
                                 "GSU730D", "GSU740D", "RMU660E", "RMU330C"};

int32_t do_create_comm_port(CommPortDesc* desc, CommPort** out) {
  if (quern::ver::any_model(kLocalPorts)) return COMM_createDm36x(desc, out);
  // Port 0 stays a local UART even on the MCU products; the others, such as port 2, go to
  // COMM_createMcu, which does its own range check.
  if (quern::ver::any_model(kMcuPorts)) return desc->port == 0 ? COMM_createDm36x(desc, out) : COMM_createMcu(desc, out);
  QERROR(stdout, "unsupport product.\n");
  return -1;
}

}  // namespace

extern "C" int32_t createCommPort(CommPortDesc* desc, CommPort** out) noexcept try {
  if (!desc || !out) {
    QERROR(stdout, "param is invalid.\n");
    return -1;
  }
  int32_t r = do_create_comm_port(desc, out);
  if (r == 0)
    QINFO("create comm port%d success.\n", desc->port);
  else
    QERROR(stdout, "create comm port%d fail.\n", desc->port);
  return r;
} QUERN_CATCH(-1)

// Tells callers how many serial ports the running model has and what type each one is. port_count
// checks the model against the tables and a few single models, and the exported functions pass on
// its count, or -1 for a model it does not know. getCommMapInfoList walks that count and asks
// rs485_lines about port 0. Nothing is cached, so each call tests the model again.
#define QUERN_UNIT "../src/uart/com.cpp"
// The serial ports of each product: their number and their map.
#include <quern/comm.h>
#include <quern/ver.h>

#include "misc/ver.h"
#include "module/entry.h"
#include "module/log.h"
#include "uart/com.h"

namespace quern::uart {

namespace {

const char* const kOnePort[] = {"GSU730D", "CSU100A", "RMU205H", "RMU280", "GSU470B", "RMU340D", "GSU460C",
                                "GSU725",  "GSU450C", "RMU275",  "RMU210", "RMU205A", "RMU330C"};
const char* const kThreePorts[] = {"RMU216", "GSU310A", "GSU320A", "GSU310B", "GSU320B", "GSU310C",
                                   "QWU500B", "RMU670D", "TAC620A", "GSU740D", "RMU660D", "GSU540",
                                   "GSU900A", "GSU480B", "ZGW500A", "BXU820C", "RMU270W", "LXU830A",
                                   "BXU810",  "RMU215",  "TBC610D", "RMU265",  "RMU660E"};

const Rs485Lines kRs485[] = {
    {"GSU470B", 0, 0, {65, 50}, 2},
    {"GSU460C", 15, 2, {65, 0}, 1},
    {"RMU210", 0, 0, {57, 0}, 1},
};

}  // namespace

// Gives the first matching row, or null. The pointer leads into a static table, so the caller does
// not free it.
const Rs485Lines* rs485_lines() {
  // A row with a zero ver_mask matches on the model name alone; otherwise the version must match
  // too.
  for (const Rs485Lines& r : kRs485)
    if (IsModel(r.model) && (r.ver_mask == 0 || IsVerMask(r.ver_mask, r.ver))) return &r;
  return nullptr;
}

int port_count() {
  if (ver::any_model(kOnePort)) return 1;
  if (ver::any_model(kThreePorts)) return 3;
  if (IsModel("RMU330A")) return IsVerMask(8, 0) ? 1 : 3;
  if (IsModel("QLM750A")) return 4;
  return -1;
}

}  // namespace quern::uart

extern "C" {

int32_t getCommPortNum(void) noexcept try {
  int n = quern::uart::port_count();
  if (n < 0) QERROR(stdout, "unsupport product.\n");
  return n;
} QUERN_CATCH(-1)

int32_t getCommPortCount(void) noexcept try { return quern::uart::port_count(); } QUERN_CATCH(-1)

int32_t getCommMapInfoList(CommMapInfo* list) noexcept try {
  // The list carries no size, so it must have room for as many entries as getCommPortNum returns.
  if (!list) return -1;
  const int n = quern::uart::port_count();
  if (n < 0) {
    QERROR(stdout, "unsupport product.\n");
    return -1;
  }
  for (int port = 0; port < n; ++port) {
    int32_t kind = 0;
    switch (port) {
      // RMU210, for example, has a row and one port, so its list is a single entry of type 0.
      case 0: kind = quern::uart::rs485_lines() ? 0 : 1; break;
      case 1: kind = quern::ver::any_model({"GSU310A", "GSU310B", "GSU310C"}) ? 2 : 1; break;
      case 2: kind = 0; break;
      default: kind = IsModel("QLM750A") ? 16 : 0; break;
    }
    list[port].type = kind;
    list[port].port = port;
  }
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"

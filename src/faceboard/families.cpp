// The model-to-family table of the face board. A family is one row here and one unit of its own.
#include "faceboard/families.h"

#include <quern/ver.h>

#include "misc/ver.h"

namespace quern::faceboard {

namespace {

using std::string_view_literals::operator""sv;

constexpr const char* kGsu4xxModels[] = {"GSU460C", "GSU450C", "GSU725"};
// Also lists GSU470B, whose own row has no teardown, so this one runs for it whichever family its
// version picked.
constexpr const char* kGsu4xxTeardown[] = {"GSU470B", "GSU460C", "GSU450C", "GSU725"};
constexpr const char* kGsu470bModels[] = {"GSU470B"};
// The position is the hardware version, so the order matters. Each entry must equal the name of a
// row in kFamilies, or the lookup gives null and creation fails.
constexpr std::string_view kGsu470bByVersion[] = {"gsu4xx"sv, "gsu480b"sv};
constexpr const char* kGsu480bModels[] = {"GSU480B", "GSU730D"};
constexpr const char* kRmu2xxModels[] = {"RMU210", "RMU205A", "RMU205H", "RMU330A", "RMU340D", "RMU330C", "RMU660E"};
// Of the seven models this family creates, only RMU340D is torn down here. RMU660E is in the
// rmu215 teardown list, and the other five have no teardown.
constexpr const char* kRmu2xxTeardown[] = {"RMU340D"};
constexpr const char* kRmu280Models[] = {"RMU280"};
constexpr const char* kCsuModels[] = {"CSU100A"};
constexpr const char* kGsu540Models[] = {"GSU540"};
constexpr const char* kGsu900aModels[] = {"GSU900A"};
constexpr const char* kBxu810Models[] = {"BXU810", "BXU820C", "LXU830A"};
// BXU820C and LXU830A are created by this family but have no teardown.
constexpr const char* kBxu810Teardown[] = {"BXU810"};
constexpr const char* kRmu215Models[] = {"RMU215", "RMU265",  "ZGW500A", "RMU216",  "RMU660D", "RMU270W",
                                         "RMU275", "TBC610D", "RMU670D", "QLM750A", "TAC620A", "GSU740D"};
// Differs from the create list on purpose of lookup: RMU660E is added, while QLM750A and GSU740D
// are absent and so get no teardown.
constexpr const char* kRmu215Teardown[] = {"RMU215",  "RMU265", "ZGW500A", "RMU216",  "RMU660D", "RMU270W",
                                           "RMU275",  "TBC610D", "RMU670D", "TAC620A", "RMU660E"};

// The mask keeps the result within 0 to 15, so 0x21 gives 1; the caller still has to check it
// against the length of by_version.
int hardware_version() { return get_hwinfo_version() & 15; }

// Dispatch order: gsu310, gsu4xx, GSU470B by hardware version, gsu480b, rmu2xx, rmu280, csu,
// gsu540, rmu215, gsu900a, bxu810. A model stands in one row only.
const Family kFamilies[] = {
    {.name = "gsu310", .models = ver::kGsu310Models, .create = faceboard_create_gsu310},
    {.name = "gsu4xx",
     .models = kGsu4xxModels,
     .create = faceboard_create_gsu4xx,
     .teardown = faceboard_delete_gsu4xx,
     .teardown_models = kGsu4xxTeardown},
    {.name = "GSU470B", .models = kGsu470bModels, .version = hardware_version, .by_version = kGsu470bByVersion},
    {.name = "gsu480b", .models = kGsu480bModels, .create = FB_createGsu480b},
    {.name = "rmu2xx",
     .models = kRmu2xxModels,
     .create = faceboard_create_rmu2xx,
     .teardown = FB_delete_rmu2xx,
     .teardown_models = kRmu2xxTeardown},
    {.name = "rmu280", .models = kRmu280Models, .create = faceboard_create_rmu280},
    {.name = "csu", .models = kCsuModels, .create = faceboard_create_csu},
    {.name = "gsu540", .models = kGsu540Models, .create = FB_create_gsu540},
    // Its boards ask the MCU for their alarm inputs.
    {.name = "rmu215",
     .models = kRmu215Models,
     .create = FB_create_rmu215,
     .teardown = faceboard_delete_rmu215,
     .teardown_models = kRmu215Teardown,
     .refresh_caps = rmu215_refresh_caps},
    {.name = "gsu900a", .models = kGsu900aModels, .create = FB_createGsu900a},
    {.name = "bxu810",
     .models = kBxu810Models,
     .create = FB_createBxu810,
     .teardown = faceboard_delete_bxu810,
     .teardown_models = kBxu810Teardown},
};

}  // namespace

// A view of the static table, not a copy; it stays valid as long as the library is loaded.
std::span<const Family> families() { return kFamilies; }

// The pointer leads into the static table, so callers must not free it. The first match wins, so a
// model put in two rows would be served by the earlier one.
const Family* family_of_product() {
  for (const Family& f : kFamilies)
    if (ver::any_model(f.models)) return &f;
  return nullptr;
}

// The comparison is exact, including case: "GSU470B" finds its row, "gsu470b" finds none.
const Family* family_named(std::string_view name) {
  for (const Family& f : kFamilies)
    if (f.name == name) return &f;
  return nullptr;
}

// Rows without a teardown are skipped before their models are looked at, so the row found need not
// be the one that created the board.
const Family* teardown_of_product() {
  for (const Family& f : kFamilies)
    if (f.teardown && ver::any_model(f.teardown_models)) return &f;
  return nullptr;
}

}  // namespace quern::faceboard

// The board families of the face board as data: which models each serves, its unit's create and
// teardown, and the steps of the common operations that only some families take.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <quern/faceboard.h>

#include "faceboard/faceboard_priv.h"

namespace quern::faceboard {

using CreateFn = int32_t (*)(FaceBoard*, void*);
using TeardownFn = int32_t (*)(FaceBoard*, void*);
using Models = std::span<const char* const>;

struct Family {
  std::string_view name;
  Models models;
  // The unit's create function; null while the family's unit is not in the library, so its
  // models fail as a model outside the table does.
  CreateFn create = nullptr;
  // For models that several families serve: the board's hardware version picks the family
  // by_version names (a version past the list is invalid). The row then has no create.
  int (*version)() = nullptr;
  std::span<const std::string_view> by_version = {};
  // The teardown and the models it runs for (a teardown may serve models another row creates).
  TeardownFn teardown = nullptr;
  Models teardown_models = {};
  // A step of the common getCaps taken before the capabilities are copied out.
  void (*refresh_caps)(priv_module* priv) = nullptr;
};

// The rows in dispatch order.
std::span<const Family> families();

// The first row serving the product's model; null for a model outside the table.
const Family* family_of_product();
// The row of that name; null when the family is not in the table.
const Family* family_named(std::string_view name);
// The row whose teardown runs for the product's model; null when there is none.
const Family* teardown_of_product();

// ---- Steps the family units supply --------------------------------------------------------------

// rmu215: the alarm-input count as the MCU reports it, else the family default.
void rmu215_refresh_caps(priv_module* priv);

}  // namespace quern::faceboard

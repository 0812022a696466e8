// quernctl env print|get|set: the boot loader's environment through the library.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// Looks up and stores single entries by library calls, and lists the environment by walking the
// library's shared memory segment directly. The listing asks the library to load the environment
// first, then attaches the segment read-only, copies the entries out and detaches before it
// answers. The callbacks share one static set of arguments and turn library failures into an exit
// status.
struct Args {
  std::string name, value;
};

// The library's shared copy of the environment, as every process sees it (attached read-only).
const uint8_t* shared_copy() {
  std::string node = quernctl::board_path("/dev/mtd/1");
  key_t key = ::ftok(node.c_str(), 3);
  // Size 0 and no creation flag: this finds a segment that exists already and fails otherwise.
  // Each failed step falls through to the null return.
  int id = key == -1 ? -1 : ::shmget(key, 0, 0);
  void* p = id < 0 ? reinterpret_cast<void*>(-1) : ::shmat(id, nullptr, SHM_RDONLY);
  return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<const uint8_t*>(p);
}

int print_all() {
  if (get_boot_env() != 0) return quernctl::fail("env print: cannot load the boot environment");
  const uint8_t* copy = shared_copy();
  if (!copy) return quernctl::fail("env print: cannot attach the boot environment");
  // Entries "name=value\0" from offset 4 to the empty entry, inside the 0x3FFC-byte area.
  const char* p = reinterpret_cast<const char*>(copy) + 4;
  const char* end = p + 0x3FFC;
  std::string text;
  quern::tools::Json j;
  j.object();
  while (p < end && *p) {
    // The search is bounded by the area, so a last entry without its zero is left out instead of
    // being read past the end.
    const char* z = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (!z) break;
    std::string entry(p, z);
    // The first '=' splits the entry: a=b=c is name a, value b=c. Without one, the whole entry is
    // the name and the value is empty.
    size_t eq = entry.find('=');
    j.field(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
    text += entry + "\n";
    p = z + 1;
  }
  ::shmdt(copy);
  if (quernctl::json())
    quernctl::answer(j.end());
  else
    quernctl::answer_text(text);
  return 0;
}

quernctl::Registrar env(20, [](CLI::App& app) {
  static Args a;
  auto* env = app.add_subcommand("env", "the boot loader's environment (shared by every process)");
  env->require_subcommand(1);

  env->add_subcommand("print", "print every entry as NAME=VALUE")->callback([] {
    errno = 0;
    if (print_all() != 0) quernctl::set_status(1);
  });

  auto* get = env->add_subcommand("get", "print the value of one entry");
  get->add_option("NAME", a.name, "entry name")->required();
  get->callback([] {
    // As large as the whole copy (4 + 0x3FFC = 0x4000), and static to keep 16 KiB off the stack.
    static char value[0x4000];
    int r = get_armboot_para(a.name.c_str(), value, sizeof value);
    errno = 0;
    // -1 means the entry is not there; another non-zero result means the load failed.
    if (r == -1) return quernctl::set_status(quernctl::fail("env get: " + a.name + ": no such entry"));
    if (r != 0) return quernctl::set_status(quernctl::fail("env get: cannot load the boot environment"));
    if (quernctl::json())
      quernctl::answer(quern::tools::Json().object().field(a.name, value).end());
    else
      quernctl::answer(value);
  });

  auto* set = env->add_subcommand("set", "store an entry and write the environment to flash");
  set->add_option("NAME", a.name, "entry name (at most 23 characters, no '=')")->required();
  set->add_option("VALUE", a.value, "value (at most 255 characters)")->required();
  set->callback([] {
    if (set_armboot_para(a.name.c_str(), a.value.c_str()) != 0) {
      errno = 0;
      quernctl::set_status(quernctl::fail("env set: cannot store " + a.name));
    }
  });
});

}  // namespace

// Linked into libquern.so only: the loader runs the start-up before the application does anything.
#include <quern/misc.h>

__attribute__((constructor)) static void quern_load(void) { libquern_init(); }

/* Product identity, library start-up and the boot environment. */
#ifndef QUERN_MISC_H
#define QUERN_MISC_H

#include <quern/env.h>
#include <quern/ver.h>

#endif

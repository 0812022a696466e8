// Terminal settings of the seam. On the board these are the plain termios calls. A line of the
// virtual board is a pty, which keeps speeds, modes and stop bits but always runs 8 bits without
// parity: under a root, the character size and parity asked of a pty are kept here and read back
// as a UART would give them, so the library and the tests see what was set.
#pragma once

#include <termios.h>

namespace quern::platform {

int tcgetattr(int fd, struct termios* t);
int tcsetattr(int fd, int when, const struct termios* t);
int tcflush(int fd, int queue);
int tcflow(int fd, int action);
int tcdrain(int fd);

// What the seam keeps of a descriptor's asked settings (the character size and parity bits of
// c_cflag); false when it keeps nothing for it. A close forgets it.
bool kept_line_bits(int fd, tcflag_t* bits);
void forget_line_bits(int fd);

}  // namespace quern::platform

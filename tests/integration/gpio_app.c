/* A user's program: drives line 20 and reads line 21 of the board it runs on. */
#include <quern/quern.h>
#include <stdio.h>

int main(void) {
  if (gpio_write_bit(20, 1) != 2) return 1;
  int level = gpio_read_bit(21);
  if (level < 0) return 1;
  printf("line 21 is %d\n", level);
  return 0;
}

// Detaching file systems. On the board it is umount2(2); under a root nothing is ever unmounted
// on the host: the request goes to the virtual board's mount table "/dev/.board/mounts".
#pragma once

namespace quern::platform {

// umount2(path, flags): 0, or -1 with errno (EINVAL: not a mount point).
int unmount(const char* path, int flags);

}  // namespace quern::platform

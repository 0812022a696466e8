# Cross build for the DM365/DM368 boards (ARM926EJ-S, ARMv5TE, soft float).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armel)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
# Thumb code: about two thirds of the size of ARM code, and the board's flash and caches are
# small. It calls and is called by ARM code freely (EABI interworking).
set(CMAKE_C_FLAGS_INIT "-march=armv5te -mtune=arm926ej-s -mthumb")
# -Wno-psabi: GCC's notes that the ABI of some std::vector iterators changed in GCC 7.1 concern
# mixing objects built before GCC 7, which this build never does.
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -mtune=arm926ej-s -mthumb -Wno-psabi")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# qemu's default CPU accepts ARMv7 instructions that the board cannot run. The programs find the
# cross C library first and Debian's armel libraries (tslib) after it.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm926 -L /usr/arm-linux-gnueabi
    -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabi/lib:/usr/lib/arm-linux-gnueabi)

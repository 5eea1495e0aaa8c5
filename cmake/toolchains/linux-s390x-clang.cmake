# 64-bit big-endian Linux (IBM Z), cross-built with clang against Debian's
# s390x cross libraries and run under user-mode emulation: the one build that
# takes the library's portable byte-order code.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET s390x-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET s390x-linux-gnu)
# Debian's cross binutils link; clang finds the cross libraries itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=/usr/bin/s390x-linux-gnu-ld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=/usr/bin/s390x-linux-gnu-ld")

find_program(MD5_QEMU_S390X qemu-s390x REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${MD5_QEMU_S390X};-L;/usr/s390x-linux-gnu")

set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_IGNORE_PATH "/usr/lib/x86_64-linux-gnu;/lib/x86_64-linux-gnu;/usr/lib/i386-linux-gnu")

# 32-bit x86 Linux with the Android x86 ABI's code generation flags, so that
# the Android build's machine code can be tested on an x86-64 Linux host.
# Programs run under user-mode emulation (the host kernel need not run them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_FLAGS_INIT "-m32 -march=i686 -mssse3 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-m32 -march=i686 -mssse3 -mfpmath=sse -mstackrealign")

find_program(MD5_QEMU_I386 qemu-i386 REQUIRED)
# The emulated CPU, an Atom without MOVBE, has exactly the instructions the
# Android x86 ABI promises (up to SSSE3): anything newer stops the tests.
set(CMAKE_CROSSCOMPILING_EMULATOR "${MD5_QEMU_I386};-cpu;n270,-movbe;-L;/")

# Find the i386 builds of the host's libraries, not the x86-64 ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_IGNORE_PATH "/usr/lib/x86_64-linux-gnu;/lib/x86_64-linux-gnu")

# Another Linux architecture, cross-built with clang against Debian's cross
# libraries (packages libstdc++-12-dev-<arch>-cross and their siblings, and
# binutils-<triple>) and run under qemu's user-mode emulation. The preset
# names the target:
#   MD5_CROSS_TRIPLE     the GNU triple, e.g. aarch64-linux-gnu
#   MD5_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR, e.g. aarch64
#   MD5_CROSS_QEMU       the emulator, e.g. qemu-aarch64
#   MD5_CROSS_FLAGS      code generation flags, if the triple's defaults are
#                        not the ABI's (optional)
# Clang, because Debian's GCC cross compilers cannot be installed beside
# g++-multilib, which the 32-bit x86 build needs.
# try_compile() projects read this file again, and need the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  MD5_CROSS_TRIPLE MD5_CROSS_PROCESSOR MD5_CROSS_QEMU MD5_CROSS_FLAGS)
foreach(setting MD5_CROSS_TRIPLE MD5_CROSS_PROCESSOR MD5_CROSS_QEMU)
  if(NOT ${setting})
    message(FATAL_ERROR "${setting} names the target of a cross build; set it in the preset")
  endif()
endforeach()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${MD5_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${MD5_CROSS_TRIPLE})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${MD5_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${MD5_CROSS_TRIPLE})
set(CMAKE_C_FLAGS_INIT "${MD5_CROSS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${MD5_CROSS_FLAGS}")
# Debian's cross binutils link; clang finds the cross libraries itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=/usr/bin/${MD5_CROSS_TRIPLE}-ld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=/usr/bin/${MD5_CROSS_TRIPLE}-ld")

find_program(MD5_QEMU ${MD5_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${MD5_QEMU};-L;/usr/${MD5_CROSS_TRIPLE}")

# Libraries come from the triple's multiarch folders (GoogleTest and OpenSSL
# through dpkg's foreign architectures), never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${MD5_CROSS_TRIPLE})
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${MD5_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_IGNORE_PATH "/usr/lib/x86_64-linux-gnu;/lib/x86_64-linux-gnu;/usr/lib/i386-linux-gnu")

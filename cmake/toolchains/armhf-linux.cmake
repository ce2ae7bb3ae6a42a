# 32-bit ARM Linux (armhf) with Debian's cross compiler and Debian's armhf
# multiarch packages (scripts/deps-armhf installs both). Test programs run
# under qemu-user, so ctest works in the cross build tree as it does on the PC:
#   cmake -S . -B build/armhf -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf-linux.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(STB_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${STB_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${STB_ARMHF_TRIPLET}-g++)
# Multiarch: find_library and find_package look in /usr/lib/arm-linux-gnueabihf
# (and its cmake/ folder); the amd64 folder is never searched.
set(CMAKE_LIBRARY_ARCHITECTURE ${STB_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must see the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${STB_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The armhf packages bring Debian's armhf C and C++ runtime (libc6:armhf,
# libstdc++6:armhf) into /lib/arm-linux-gnueabihf, and their libraries need
# it: programs run on that one runtime, loader included (-L /). The older cross
# libc under /usr/arm-linux-gnueabihf serves the linker only; its loader with
# the newer libc crashes in thread creation. STB_EMULATOR tells a test that it
# runs under emulation (stb/testing/emulation.h).
set(CMAKE_CROSSCOMPILING_EMULATOR env STB_EMULATOR=qemu-arm qemu-arm -L /)

# GCC notes that passing some iterators changed ABI in GCC 7.1; everything
# here is built by one compiler, so the note is noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

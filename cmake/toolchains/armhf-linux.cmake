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

# The cross libc's loader and libraries; the armhf multiarch libraries
# (/usr/lib/arm-linux-gnueabihf) are found through the host's own paths.
# The loader must get the libc of its own build: the multiarch libc6:armhf
# may be a newer build, and a mismatched pair crashes at the first
# pthread_create or fork.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${STB_ARMHF_TRIPLET}
    -E LD_LIBRARY_PATH=/usr/${STB_ARMHF_TRIPLET}/lib)

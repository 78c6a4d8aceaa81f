# Cross build for 64-bit ARM boards (Debian arm64) with Debian's cross compiler
# (crossbuild-essential-arm64) and the :arm64 development packages, inside the
# Debian 12 root that scripts/arm64.sh makes. Only the headless product builds
# (-DOVRIN_BUILD_DESKTOP=OFF). Programs and tests run under qemu-aarch64-static
# with the root as its library prefix, so the build machine needs no binfmt.
#   cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(OVRIN_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${OVRIN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${OVRIN_CROSS_TRIPLE}-g++)

# Libraries, headers and CMake packages of the target from their multiarch
# folders only; programs (ninja, the code generators) from the build machine.
set(CMAKE_LIBRARY_ARCHITECTURE ${OVRIN_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${OVRIN_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

# The architecture of the Debian packages (CPack would take the build machine's).
set(OVRIN_DEBIAN_ARCH arm64)

# The root with the target's libraries (OVRIN_TARGET_ROOT): scripts/arm64.sh
# gives its folder under /var/cache, which it also mounts at that path inside
# the root, so the same command runs a test from either side.
if(NOT DEFINED OVRIN_TARGET_ROOT)
  set(OVRIN_TARGET_ROOT /)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${OVRIN_TARGET_ROOT}/usr/bin/qemu-aarch64-static -L ${OVRIN_TARGET_ROOT})

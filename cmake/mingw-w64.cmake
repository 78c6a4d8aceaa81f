# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix,
# the variant with C++ threads). Programs are linked statically, so they run
# under Wine or on Windows without MinGW's DLLs; tests run through tools/wine-run.sh.
#   cmake -S . -B build/mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OVRIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OVRIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OVRIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OVRIN_MINGW_TRIPLE}-windres)

# Libraries and headers only from the MinGW sysroot; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${OVRIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run.sh)

# The agent package's libraries built by scripts/mingw_deps.sh (static, with
# their CMake and pkg-config files): -DOVRIN_MINGW_PREFIX=<the folder it printed>,
# or the environment variable of that name. find_package and pkg_check_modules
# then find them there, and pkg-config sees no .pc file of the build machine.
if(NOT OVRIN_MINGW_PREFIX AND DEFINED ENV{OVRIN_MINGW_PREFIX})
  set(OVRIN_MINGW_PREFIX $ENV{OVRIN_MINGW_PREFIX})
endif()
if(OVRIN_MINGW_PREFIX)
  if(NOT EXISTS ${OVRIN_MINGW_PREFIX}/sources.txt)
    message(FATAL_ERROR "${OVRIN_MINGW_PREFIX} is no finished prefix: run scripts/mingw_deps.sh")
  endif()
  list(APPEND CMAKE_FIND_ROOT_PATH ${OVRIN_MINGW_PREFIX})
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVRIN_MINGW_PREFIX)
  set(OPENSSL_ROOT_DIR ${OVRIN_MINGW_PREFIX})
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ENV{PKG_CONFIG_LIBDIR} ${OVRIN_MINGW_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# The Windows build, cross-compiled with MinGW-w64 (toolchain cmake/mingw-w64.cmake)
# into its own folder, build/mingw. Debian has no Windows builds of libcurl,
# OpenSSL, yaml-cpp, miniupnpc, Boost.Filesystem, libplist or Qt, so the agent
# package (ovrin_tandrel), the headless tools and the desktop program stay out.
# What builds is what needs none of them: ovrin_base, the shell modules listed
# below, and their unit tests, which run under Wine.

# The header-only libraries (nlohmann-json3-dev, libspdlog-dev, libfmt-dev) come
# from the build machine's Debian packages. Only their own folders go on the
# include path, never /usr/include, whose C library headers are Linux's.
set(OVRIN_HOST_HEADERS ${PROJECT_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${OVRIN_HOST_HEADERS})
foreach(dir nlohmann spdlog fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup.sh")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${OVRIN_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${OVRIN_HOST_HEADERS})
# Debian's spdlog is built against the separate fmt library; both are used as headers.
add_library(spdlog::spdlog_header_only INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog_header_only PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${OVRIN_HOST_HEADERS}
  INTERFACE_COMPILE_DEFINITIONS "SPDLOG_FMT_EXTERNAL;FMT_HEADER_ONLY")
find_package(Threads REQUIRED)

# Windows 10 and later; no min/max macros from <windows.h>.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)
add_compile_options(-ffunction-sections -fdata-sections)
# Static: the programs need none of MinGW's DLLs beside them.
add_link_options(-static -Wl,--gc-sections)

add_subdirectory(src/base)
# Winsock and the adapters' addresses (inet.cpp, name_lookup.cpp, sockets_windows.cpp),
# the shell's administrator check (system_info_windows.cpp).
target_link_libraries(ovrin_base PUBLIC ws2_32 iphlpapi shell32)

# The agent package's headers (its endpoint table, the types the server
# managers call with), without its library.
add_library(ovrin_tandrel_headers INTERFACE)
ovrin_exports(ovrin_tandrel_headers tandrel)

# The shell modules whose dependencies have Windows builds here.
set(OVRIN_WINDOWS_SHELL
  config.cpp ini.cpp i18n.cpp host_paths.cpp platform_utils.cpp platform_native.cpp runlock.cpp
  mac_dock.cpp mac_dock_objc.cpp auth/session_store.cpp auth/keyring_windows.cpp)
list(TRANSFORM OVRIN_WINDOWS_SHELL PREPEND ${PROJECT_SOURCE_DIR}/src/shell/)
add_library(ovrin_shell STATIC ${OVRIN_WINDOWS_SHELL})
ovrin_defaults(ovrin_shell)
ovrin_exports(ovrin_shell shell)
target_link_libraries(ovrin_shell PUBLIC ovrin_base ovrin_tandrel_headers PRIVATE advapi32 shell32)

# Compiled but not linked: the desktop server managers and start at boot, which
# call into the agent package (keys, network information) and libplist. Keeps
# their Windows code compiling until those have Windows builds.
file(GLOB OVRIN_WINDOWS_COMPILE_ONLY CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/shell/wireguard/*.cpp)
list(APPEND OVRIN_WINDOWS_COMPILE_ONLY ${PROJECT_SOURCE_DIR}/src/shell/autostart.cpp)
add_library(ovrin_windows_compile_only OBJECT ${OVRIN_WINDOWS_COMPILE_ONLY})
ovrin_defaults(ovrin_windows_compile_only)
target_link_libraries(ovrin_windows_compile_only PRIVATE ovrin_shell)

if(OVRIN_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()

# Debian packages made by CPack from the install rules (scripts/package.sh):
#   ovrin         the headless tools (every program of src/apps) and their systemd units
#   ovrin-server  the desktop program, its assets, menu entry, icon and the agent's unit
# Each comes with a -dbgsym package holding its debug symbols. Dependencies on
# libraries come from the binaries themselves (dpkg-shlibdeps); the tools the
# programs run are listed here.

set(OVRIN_DEB_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)

# Documentation every package carries: copyright and the changelog, compressed
# the way Debian's tools do it (no name or time stamp inside).
function(ovrin_package_docs component package)
  set(out ${PROJECT_BINARY_DIR}/packaging/${package})
  file(MAKE_DIRECTORY ${out})
  add_custom_command(OUTPUT ${out}/changelog.gz
    COMMAND gzip -9nc ${OVRIN_DEB_DIR}/changelog > ${out}/changelog.gz
    DEPENDS ${OVRIN_DEB_DIR}/changelog VERBATIM)
  add_custom_target(ovrin_docs_${component} ALL DEPENDS ${out}/changelog.gz)
  install(FILES ${OVRIN_DEB_DIR}/copyright ${out}/changelog.gz
    DESTINATION share/doc/${package} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${component})
endfunction()

# Manual pages, compressed the same way: packaging/man/<program>.1.
function(ovrin_man_pages component)
  set(out ${PROJECT_BINARY_DIR}/packaging/man)
  file(MAKE_DIRECTORY ${out})
  set(pages)
  foreach(page IN LISTS ARGN)
    get_filename_component(name ${page} NAME)
    add_custom_command(OUTPUT ${out}/${name}.gz
      COMMAND gzip -9nc ${page} > ${out}/${name}.gz DEPENDS ${page} VERBATIM)
    list(APPEND pages ${out}/${name}.gz)
  endforeach()
  add_custom_target(ovrin_man_${component} ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION share/man/man1 COMPONENT ${component})
endfunction()

file(GLOB headless_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/*.1)
list(FILTER headless_pages EXCLUDE REGEX "/ovrin-server\\.1$")
ovrin_package_docs(headless ovrin)
ovrin_man_pages(headless ${headless_pages})
if(TARGET ovrin-server)
  ovrin_package_docs(desktop ovrin-server)
  ovrin_man_pages(desktop ${PROJECT_SOURCE_DIR}/packaging/man/ovrin-server.1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ovrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Built on Debian, the packages carry its release in their version (3.0.3~deb12,
# 3.0.3~deb13): each release's set links against that release's libraries, and
# both sets can sit in one folder.
cmake_host_system_information(RESULT OVRIN_DISTRO QUERY DISTRIB_ID DISTRIB_VERSION_ID)
list(GET OVRIN_DISTRO 0 distro_id)
list(GET OVRIN_DISTRO 1 distro_release)
string(REGEX MATCH "^[0-9]+" distro_release "${distro_release}")
if(distro_id STREQUAL "debian" AND distro_release)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION}~deb${distro_release})
endif()
set(CPACK_PACKAGE_VENDOR "Ovrin")
set(CPACK_PACKAGE_CONTACT "Ovrin Server <server@ovrin.net>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL headless)
if(TARGET ovrin-server)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ovrin.net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripped programs; their symbols go to <package>-dbgsym. The build must carry
# them (RelWithDebInfo), and CPACK_STRIP_FILES would throw them away first.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/OvrinCompressDebug.cmake)
# The target's objcopy and architecture (a cross build's toolchain names both).
set(CPACK_OVRIN_OBJCOPY ${CMAKE_OBJCOPY})
if(OVRIN_DEBIAN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${OVRIN_DEBIAN_ARCH})
endif()

# wg and wg-quick run the tunnel, its PostUp/PostDown use iptables and sysctl;
# ip and iw read the network link. wireguard-go serves where the kernel has no
# WireGuard (containers).
set(OVRIN_TOOL_DEPENDS "wireguard-tools, iproute2, iptables, procps")

set(CPACK_DEBIAN_HEADLESS_PACKAGE_NAME ovrin)
set(CPACK_DEBIAN_HEADLESS_PACKAGE_DEPENDS "${OVRIN_TOOL_DEPENDS}")
set(CPACK_DEBIAN_HEADLESS_PACKAGE_RECOMMENDS "iw")
set(CPACK_DEBIAN_HEADLESS_PACKAGE_SUGGESTS "wireguard-go")
set(CPACK_COMPONENT_HEADLESS_DESCRIPTION [=[headless WireGuard VPN server of an Ovrin account
Turns this Linux machine (a VPS, a small board) into the WireGuard VPN server
of an Ovrin account: ovrin setup links it, ovrin enable starts the tunnel and
the agents at boot, ovrin status shows how everything is. The agents keep the
router port mapped by UPnP and carry out the account's orders.]=])
set(CPACK_DEBIAN_HEADLESS_PACKAGE_CONTROL_EXTRA
  ${OVRIN_DEB_DIR}/ovrin/postinst ${OVRIN_DEB_DIR}/ovrin/prerm ${OVRIN_DEB_DIR}/ovrin/postrm)
set(CPACK_DEBIAN_HEADLESS_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME ovrin-server)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "${OVRIN_TOOL_DEPENDS}")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "iw, pkexec")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SUGGESTS "wireguard-go")
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION [=[desktop WireGuard VPN server of an Ovrin account
Turns this computer into the WireGuard VPN server of an Ovrin account: sign in,
and the window shows the server, its router port, the link with Ovrin and the
connected clients. A background agent (ovrin-server --agent) keeps serving
when nobody is signed in.]=])
set(CPACK_DEBIAN_DESKTOP_PACKAGE_CONTROL_EXTRA
  ${OVRIN_DEB_DIR}/ovrin-server/postinst ${OVRIN_DEB_DIR}/ovrin-server/prerm
  ${OVRIN_DEB_DIR}/ovrin-server/postrm)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

# Installs wsd as a Linux tool (`cmake --install`) and packages it as a .deb (`cpack -G DEB`).
include(GNUInstallDirs)

install(TARGETS wsd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/wsd.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where bash-completion looks up a command's completion when it is first completed.
install(FILES completion/wsd DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

set(WSD_PACKAGE_MAINTAINER "The wsd developers <wsd@example.org>"
    CACHE STRING "Maintainer named in the .deb package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wsd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${WSD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "wsd sends an item identifier to a WebSocket server, receives the media file\n"
       "that the server hands out in segments, and saves it under the identifier with\n"
       "the extension .mp4. wss:// addresses are verified against the system trust\n"
       "store.")
# Debian ships its programs stripped; the symbols would nearly double the package.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# wss:// needs the system's certificate authorities, which no linked library brings along.
set(CPACK_DEBIAN_PACKAGE_DEPENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian ships man pages gzipped; -n keeps the name and time out of the archive so that the
# package builds the same every time. Only the package's copy is compressed: `cmake --install`
# leaves wsd.1 plain.
set(wsd_compress_man_page ${PROJECT_BINARY_DIR}/cpack_compress_man_page.cmake)
file(CONFIGURE OUTPUT ${wsd_compress_man_page} @ONLY CONTENT [[
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/wsd.1")
if(NOT pages)
  message(FATAL_ERROR "no staged man page under ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
]])
set(CPACK_PRE_BUILD_SCRIPTS ${wsd_compress_man_page})

include(CPack)

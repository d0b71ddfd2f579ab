# The Debian package (`make package`, or the build's `package` target):
# whatever `cmake --install` lays out, under /usr. Name and version come from
# project(); the library dependencies from the binary and from the MIDI
# module it loads on first use from /usr/lib/corvane/modules/ (dpkg-shlibdeps
# reads the module too, so FluidSynth is there), plus the two packages it
# opens at run time rather than links: the General MIDI SoundFont and the
# label font. The program finds the module relative to its own bin/ folder
# (media/modules/module.cpp), so the package's /usr prefix needs nothing
# compiled in.
#
# Sets CORVANE_DEB_FILE, the package's path in the build tree, for the tests.
# The maintainer (CORVANE_MAINTAINER) is set in docs.cmake, which names it in
# the copyright file and the changelog too.

# The licence, in Debian's machine-readable copyright format, where every
# Debian package keeps it.
set(CORVANE_LICENSE GPL-3.0-or-later CACHE INTERNAL "The project's licence (SPDX)")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION share/doc/${CORVANE_DESKTOP_ID})

execute_process(COMMAND dpkg --print-architecture
  OUTPUT_VARIABLE CORVANE_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT CORVANE_DEB_ARCH)
  set(CORVANE_DEB_ARCH amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${CORVANE_DESKTOP_ID})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${PROJECT_NAME})
# Debian's synopsis: no leading article (lintian).
string(REGEX REPLACE "^(A|An|The) (.)" "\\2" CORVANE_SYNOPSIS "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${CORVANE_SYNOPSIS})
set(CPACK_PACKAGE_DESCRIPTION "${PROJECT_NAME} is a one-window audio player: Load a file and it plays;
Play starts it again from the top, Pause and Stop halt it. It plays MP3,
WAV, FLAC, Ogg Vorbis, Opus, AIFF and MIDI files.")
set(CPACK_PACKAGE_CONTACT ${CORVANE_MAINTAINER})
set(CPACK_PACKAGE_HOMEPAGE_URL ${CORVANE_HOMEPAGE_URL})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
# Strip as Debian's own packaging does: also the compilers' notes.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip-notes.cmake)

set(CPACK_DEBIAN_PACKAGE_NAME ${CORVANE_DESKTOP_ID})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CORVANE_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME ${CORVANE_DESKTOP_ID}_${PROJECT_VERSION}_${CORVANE_DEB_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CORVANE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# PipeWire's client modules (the library itself comes through shlibdeps).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fluid-soundfont-gm, fonts-liberation, libpipewire-0.3-modules")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CORVANE_DEB_FILE ${CMAKE_BINARY_DIR}/${CPACK_DEBIAN_FILE_NAME})

include(CPack)

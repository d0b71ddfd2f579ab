# The Debian package (`make package`, or the build's `package` target):
# whatever `cmake --install` lays out, under /usr. Name and version come from
# project(); the library dependencies from the binary and from the decoder
# modules it loads on first use from /usr/lib/corvane/ (dpkg-shlibdeps reads
# the modules too, so FluidSynth, libsndfile, libmpg123 and libsoxr are
# there), plus the two packages it opens at run time rather than links: the
# General MIDI SoundFont and the label font.
#
# Sets CORVANE_DEB_FILE, the package's path in the build tree, for the tests.

set(CORVANE_MAINTAINER "Corvane maintainers <maintainers@corvane.example.org>"
    CACHE STRING "Maintainer field of the Debian package")

execute_process(COMMAND dpkg --print-architecture
  OUTPUT_VARIABLE CORVANE_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT CORVANE_DEB_ARCH)
  set(CORVANE_DEB_ARCH amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${CORVANE_DESKTOP_ID})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${PROJECT_NAME})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION "${PROJECT_NAME} is a one-window audio player: Load a file and it plays;
Play starts it again from the top, Pause and Stop halt it. It plays MP3,
WAV, FLAC, Ogg Vorbis, Opus, AIFF and MIDI files.")
set(CPACK_PACKAGE_CONTACT ${CORVANE_MAINTAINER})
set(CPACK_PACKAGE_HOMEPAGE_URL ${CORVANE_HOMEPAGE_URL})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME ${CORVANE_DESKTOP_ID})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CORVANE_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME ${CORVANE_DESKTOP_ID}_${PROJECT_VERSION}_${CORVANE_DEB_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CORVANE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fluid-soundfont-gm, fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CORVANE_DEB_FILE ${CMAKE_BINARY_DIR}/${CPACK_DEBIAN_FILE_NAME})

include(CPack)

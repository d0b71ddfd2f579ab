# The manual page and the changelog Debian wants beside every package in
# share/doc/<package> (the copyright file is CPackConfig.cmake's), made at
# build time from the templates here and gzip-compressed without a time
# stamp, as Debian's tools do.
#
# Included from the top-level CMakeLists.txt before CPackConfig.cmake; sets
# the maintainer, whom the changelog, the copyright file and the package name.
include(GNUInstallDirs)

set(CORVANE_MAINTAINER "Corvane maintainers <maintainers@corvane.example.org>"
    CACHE STRING "Maintainer field of the Debian package")
find_program(CORVANE_GZIP gzip REQUIRED)

set(docs ${CMAKE_BINARY_DIR}/docs)
configure_file(${CMAKE_CURRENT_LIST_DIR}/corvane.1.in ${docs}/${CORVANE_DESKTOP_ID}.1 @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${docs}/changelog @ONLY)
set(CORVANE_MANPAGE ${docs}/${CORVANE_DESKTOP_ID}.1 CACHE INTERNAL "The manual page, uncompressed")

set(compressed)
foreach(file ${CORVANE_DESKTOP_ID}.1 changelog)
  add_custom_command(OUTPUT ${docs}/${file}.gz
    COMMAND ${CORVANE_GZIP} -9 -n -c ${docs}/${file} > ${docs}/${file}.gz
    DEPENDS ${docs}/${file}
    COMMENT "Compressing ${file}")
  list(APPEND compressed ${docs}/${file}.gz)
endforeach()
add_custom_target(corvane_docs ALL DEPENDS ${compressed})

install(FILES ${docs}/${CORVANE_DESKTOP_ID}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${docs}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CORVANE_DESKTOP_ID})

# Run by `cmake --install` (make install) after the desktop entry and the
# icons are in place. Straight into a prefix (no DESTDIR, and not CPack's
# staging tree: a package leaves this to its triggers), it refreshes the
# desktop's caches there as Debian's triggers do for /usr: the
# MIME-type-to-application cache that Open With reads, the icon cache, and
# the MIME database where the prefix keeps one. A tool that is not installed
# is passed over. Expects corvane_datadir (relative to the prefix).
if(NOT "$ENV{DESTDIR}" STREQUAL "" OR CMAKE_INSTALL_PREFIX MATCHES "/_CPack_Packages/")
  return()
endif()
set(share "${CMAKE_INSTALL_PREFIX}/${corvane_datadir}")
set(caches
  "update-desktop-database|-q|${share}/applications"
  "gtk-update-icon-cache|-q|-t|-f|${share}/icons/hicolor")
if(IS_DIRECTORY "${share}/mime/packages")
  list(APPEND caches "update-mime-database|${share}/mime")
endif()
foreach(entry IN LISTS caches)
  string(REPLACE "|" ";" command "${entry}")
  list(POP_FRONT command tool)
  find_program(corvane_tool_${tool} ${tool})
  if(NOT corvane_tool_${tool})
    continue()
  endif()
  message(STATUS "Refreshing: ${tool} ${command}")
  execute_process(COMMAND ${corvane_tool_${tool}} ${command} RESULT_VARIABLE failed)
  if(failed)
    message(WARNING "${tool} failed (${failed}); the desktop may show the old entries until it runs")
  endif()
endforeach()

# Run by CPack on the staged files before it packs them: takes out of every
# program and shared library the .comment and .note sections that `strip`
# leaves (compiler versions), as Debian's dh_strip does.
find_program(objcopy objcopy REQUIRED)
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
file(GLOB_RECURSE libraries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/lib/*.so" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/lib/*.so.*")
list(APPEND programs ${libraries})
foreach(program ${programs})
  execute_process(COMMAND ${objcopy} --remove-section=.comment --remove-section=.note ${program}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "objcopy could not strip ${program}")
  endif()
endforeach()

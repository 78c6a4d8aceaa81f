# Run by CPack on the staged files before it builds the packages: the debug
# sections of our programs are compressed, so the -dbgsym packages CPack splits
# off stay a fraction of their size (gdb reads them as they are).
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(f IN LISTS staged)
  if(IS_SYMLINK "${f}")
    continue()
  endif()
  file(READ "${f}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND ${CPACK_OVRIN_OBJCOPY} --compress-debug-sections=zlib "${f}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "objcopy could not compress the debug sections of ${f}")
    endif()
  endif()
endforeach()

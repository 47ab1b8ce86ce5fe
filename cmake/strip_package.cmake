# Run by CPack once it has installed a package's files into its staging folder
# (CPACK_PRE_BUILD_SCRIPTS): every ELF program stripped as Debian's dh_strip strips one,
# without its symbols, debugging sections, or the .comment and .note sections that name the
# compiler.
find_program(strip_program strip REQUIRED)
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND ${strip_program} --remove-section=.comment --remove-section=.note
                            "${file}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()

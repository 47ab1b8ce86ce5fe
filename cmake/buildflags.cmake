# Debian's compiler and linker flags (dpkg-buildflags with every hardening feature: stack
# protector, _FORTIFY_SOURCE, read-only relocations bound at start), for every target of the
# build, so that the built programs are the packaged ones. Optimisation and debug information
# stay the build type's. Off for the sanitizer build (_FORTIFY_SOURCE and AddressSanitizer
# check the same calls twice) and for Debug (_FORTIFY_SOURCE needs optimisation).
find_program(VELDARI_DPKG_BUILDFLAGS dpkg-buildflags)
set(veldari_buildflags_default OFF)
if(VELDARI_DPKG_BUILDFLAGS AND NOT VELDARI_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(veldari_buildflags_default ON)
endif()
option(VELDARI_DEB_BUILDFLAGS "Compile and link with dpkg-buildflags' hardening flags"
       ${veldari_buildflags_default})

function(veldari_buildflags name out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${VELDARI_DPKG_BUILDFLAGS} --get ${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O[0-9s]?|g)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

if(VELDARI_DEB_BUILDFLAGS)
  if(NOT VELDARI_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "VELDARI_DEB_BUILDFLAGS needs dpkg-buildflags (package dpkg-dev)")
  endif()
  veldari_buildflags(CPPFLAGS cppflags)
  veldari_buildflags(CFLAGS cflags)
  veldari_buildflags(CXXFLAGS cxxflags)
  veldari_buildflags(LDFLAGS ldflags)
  add_compile_options(${cppflags} "$<$<COMPILE_LANGUAGE:C>:${cflags}>"
                      "$<$<COMPILE_LANGUAGE:CXX>:${cxxflags}>")
  add_link_options(${ldflags})
  message(STATUS "dpkg-buildflags: ${cppflags} ${cxxflags} ${ldflags}")
endif()

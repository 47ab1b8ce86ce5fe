# Run at build time (cmake -P): packages every file below SOURCE_DIR into C source for a
# GResource bundle under PREFIX. The file list is read anew each time, since the page's build
# decides its file names; OUTPUT is only touched when its content changes.
#   -DSOURCE_DIR=... -DPREFIX=... -DC_NAME=... -DOUTPUT=... -DCOMPILER=glib-compile-resources
if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "page folder ${SOURCE_DIR} does not exist: the page has not been built")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "page folder ${SOURCE_DIR} is empty")
endif()

set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n")
foreach(f IN LISTS files)
  string(REPLACE "&" "&amp;" f "${f}")
  string(REPLACE "<" "&lt;" f "${f}")
  string(REPLACE ">" "&gt;" f "${f}")
  string(APPEND xml "    <file>${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE "${OUTPUT}.xml" "${xml}")

execute_process(
  COMMAND "${COMPILER}" "--sourcedir=${SOURCE_DIR}" --generate-source --manual-register
          "--c-name=${C_NAME}" "--target=${OUTPUT}.tmp" "${OUTPUT}.xml"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed for ${SOURCE_DIR}")
endif()
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

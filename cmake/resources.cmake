# The resource folder next to bin/: build/resources is the source tree's resources/ (linked, so
# a model file dropped there is found), or an empty folder for one to be put into. Installed, it
# is <prefix>/share/veldari-detector/resources (cmake/packaging.cmake, without the model).
set(resource_dir ${CMAKE_BINARY_DIR}/${VELDARI_RESOURCE_DIR_NAME})
if(EXISTS ${PROJECT_SOURCE_DIR}/resources)
  if(IS_DIRECTORY ${resource_dir} AND NOT IS_SYMLINK ${resource_dir})
    # An empty placeholder from an earlier configure gives way to the link.
    file(GLOB placeholder_content ${resource_dir}/*)
    if(NOT placeholder_content)
      file(REMOVE_RECURSE ${resource_dir})
    endif()
  endif()
  if(NOT EXISTS ${resource_dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/resources ${resource_dir} SYMBOLIC)
  endif()
elseif(NOT EXISTS ${resource_dir})
  file(MAKE_DIRECTORY ${resource_dir})
endif()

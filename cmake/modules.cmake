# veldari_publish_headers(TARGET MODULE)
# Makes the headers of src/<MODULE> includable as "<MODULE>/x.hpp" by TARGET and by whatever
# links TARGET, and nothing else of src/: each library gets an include root of its own. A target
# that includes another module's header without linking that module fails to compile, so the
# link lines are the real dependency graph.
#
# The root holds one link to the module's folder; a folder that has a module of its own in a
# sub-folder (util and util/image) gets one link per header instead, so that its root gives
# none of the sub-module's headers. Headers are found when CMake runs (a new one makes the
# build run it again).
function(veldari_publish_headers target module)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  set(link ${root}/${module})
  set(folder ${PROJECT_SOURCE_DIR}/src/${module})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})

  file(GLOB entries LIST_DIRECTORIES true ${folder}/*)
  set(has_modules FALSE)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${entry} AND EXISTS ${entry}/CMakeLists.txt)
      set(has_modules TRUE)
    endif()
  endforeach()

  if(has_modules)
    if(IS_SYMLINK ${link})
      file(REMOVE ${link})  # a build tree made before the module had a sub-module
    endif()
    file(MAKE_DIRECTORY ${link})
    file(GLOB stale ${link}/*)
    foreach(old ${stale})
      if(IS_SYMLINK ${old} AND NOT EXISTS ${old})
        file(REMOVE ${old})  # the header is gone
      endif()
    endforeach()
    file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.hpp)
    foreach(header ${headers})
      get_filename_component(name ${header} NAME)
      if(NOT IS_SYMLINK ${link}/${name})
        file(CREATE_LINK ${header} ${link}/${name} SYMBOLIC)
      endif()
    endforeach()
  elseif(NOT IS_SYMLINK ${link})
    file(CREATE_LINK ${folder} ${link} SYMBOLIC)
  endif()

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

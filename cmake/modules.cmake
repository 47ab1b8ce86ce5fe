# veldari_publish_headers(TARGET MODULE)
# Makes the headers of src/<MODULE> includable as "<MODULE>/x.hpp" by TARGET and by whatever
# links TARGET, and nothing else of src/: each library gets an include root of its own that
# holds one link to its folder. A target that includes another module's header without linking
# that module fails to compile, so the link lines are the real dependency graph.
function(veldari_publish_headers target module)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  set(link ${root}/${module})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${link})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${module} ${link} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

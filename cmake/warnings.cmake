# Common compile settings applied to every project target through veldari_set_options().
add_library(veldari_options INTERFACE)
target_compile_options(veldari_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                       -Wno-sign-conversion)
if(VELDARI_WERROR)
  target_compile_options(veldari_options INTERFACE -Werror)
endif()
if(VELDARI_SANITIZE)
  target_compile_options(veldari_options INTERFACE -fsanitize=address,undefined
                         -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # GCC 12 with the sanitizers' instrumentation warns of maybe-uninitialized members inside
  # libstdc++ (std::regex's std::function states) that the plain build does not see.
  target_compile_options(veldari_options INTERFACE -Wno-maybe-uninitialized)
  target_link_options(veldari_options INTERFACE -fsanitize=address,undefined)
endif()

function(veldari_set_options target)
  target_link_libraries(${target} PRIVATE veldari_options)
endfunction()

# The project builds warning-free with -Wall -Wextra on g++ and clang++; CI adds -Werror.
option(LIBSCENE_WERROR "Treat warnings as errors" OFF)
function(libscene_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(LIBSCENE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

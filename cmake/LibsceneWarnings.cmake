# The project builds warning-free with -Wall -Wextra on g++ and clang++; CI adds -Werror.
option(LIBSCENE_WERROR "Treat warnings as errors" OFF)
function(libscene_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # g++ 12 at -O3 reports -Wrestrict on std::string concatenations such as ":" + to_string(n)
  # (a false positive of its inlined char_traits::copy, gone in g++ 13), so that check is off
  # for that compiler alone; clang++ and later g++ keep it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  endif()
  if(LIBSCENE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

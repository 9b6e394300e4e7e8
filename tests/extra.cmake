# Suites beyond one per subsystem: the exported symbols, the schema, the tool.

# The library exports exactly the functions that the public headers declare.
add_test(NAME exported_symbols
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:scene> -DMAP=${PROJECT_SOURCE_DIR}/cmake/libscene.map
          "-DHEADERS=${PROJECT_SOURCE_DIR}/include/libscene/scene.h;${PROJECT_SOURCE_DIR}/include/libscene/xml.h"
          -DNM=${CMAKE_NM} -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)

# schema/vanu.xsd takes what the serializer writes, checked with xmllint.
libscene_add_test(test_schema test_schema.cc)
target_compile_definitions(test_schema PRIVATE SCHEMA_PATH="${PROJECT_SOURCE_DIR}/schema/vanu.xsd")

if(LIBSCENE_BUILD_TOOLS)
  libscene_add_test(test_scenetool test_scenetool.cc)
  target_compile_definitions(test_scenetool PRIVATE SCENETOOL_PATH="$<TARGET_FILE:scenetool>")
  add_dependencies(test_scenetool scenetool)
endif()

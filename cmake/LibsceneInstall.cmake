# Installation: the library with its soname, the public headers, scenetool with its manual page
# and bash completion, the schema, the licence, a pkg-config file and a CMake package, all in
# their GNUInstallDirs places and relocatable (cmake --install --prefix DIR works for any DIR).
include(CMakePackageConfigHelpers)

set(LIBSCENE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/libscene)
set(LIBSCENE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS scene EXPORT libsceneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
    include/libscene/api.h
    include/libscene/onvif.h
    include/libscene/ring.h
    include/libscene/ring.hpp
    include/libscene/scene.h
    include/libscene/scene.hpp
    include/libscene/xml.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libscene)
# libscene-history, when SQLite was there to build it: libscene::history in the CMake package,
# libscene-history.pc for pkg-config.
if(TARGET scene_history)
  set_target_properties(scene_history PROPERTIES EXPORT_NAME history)
  install(TARGETS scene_history EXPORT libsceneTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES include/libscene/history.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libscene)
endif()
install(FILES schema/vanu.xsd schema/onvif-subset.xsd schema/onvif-libscene.xsd DESTINATION ${CMAKE_INSTALL_DATADIR}/libscene)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT libsceneTargets NAMESPACE libscene:: DESTINATION ${LIBSCENE_CMAKE_DIR})
configure_package_config_file(cmake/libsceneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/libsceneConfig.cmake INSTALL_DESTINATION ${LIBSCENE_CMAKE_DIR})
# The soname changes with the major version, and so does compatibility.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/libsceneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/libsceneConfig.cmake ${PROJECT_BINARY_DIR}/libsceneConfigVersion.cmake
  DESTINATION ${LIBSCENE_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, like the CMake package.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(LIBSCENE_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH up /prefix/${LIBSCENE_PKGCONFIG_DIR} /prefix)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(LIBSCENE_PC_PREFIX "\${pcfiledir}/${up}")
endif()
configure_file(cmake/libscene.pc.in ${PROJECT_BINARY_DIR}/libscene.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/libscene.pc DESTINATION ${LIBSCENE_PKGCONFIG_DIR})
if(TARGET scene_history)
  configure_file(cmake/libscene-history.pc.in ${PROJECT_BINARY_DIR}/libscene-history.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/libscene-history.pc DESTINATION ${LIBSCENE_PKGCONFIG_DIR})
endif()

# An installed scenetool finds the library beside it, wherever the prefix is. bash-completion
# looks for completions in share/bash-completion/completions of every XDG data directory.
if(TARGET scenetool)
  install(FILES doc/scenetool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES tools/scenetool.bash RENAME scenetool
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  file(RELATIVE_PATH to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(scenetool PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
endif()

# Installs a deliverable: library, headers, a pkg-config file and a CMake
# package config, so that find_package(<name>) and pkg-config --libs <name>
# both work against the install prefix.
set(QEL_TEMPLATES "${CMAKE_CURRENT_LIST_DIR}/templates")

function(qel_install_library target)
  cmake_parse_arguments(ARG "" "DESCRIPTION;REQUIRES_PRIVATE;LIBS_PRIVATE;INCLUDE_SUBDIR" "" ${ARGN})
  if(NOT ARG_INCLUDE_SUBDIR)
    set(ARG_INCLUDE_SUBDIR ${target})
  endif()
  set(PC_NAME ${target})
  set(PC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(PC_REQUIRES_PRIVATE "${ARG_REQUIRES_PRIVATE}")
  set(PC_LIBS_PRIVATE "${ARG_LIBS_PRIVATE}")
  # Relocatable: the prefix is found from the .pc file's own directory.
  file(RELATIVE_PATH PC_PREFIX_REL "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  install(TARGETS ${target} EXPORT ${target}Targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${ARG_INCLUDE_SUBDIR})
  configure_file("${QEL_TEMPLATES}/lib.pc.in" "${CMAKE_CURRENT_BINARY_DIR}/${target}.pc" @ONLY)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${target}.pc"
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  install(EXPORT ${target}Targets NAMESPACE ${target}::
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${target})
  set(PKG_NAME ${target})
  configure_file("${QEL_TEMPLATES}/Config.cmake.in"
                 "${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake" @ONLY)
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake"
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake"
                "${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake"
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${target})
endfunction()

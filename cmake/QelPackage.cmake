# Installs a deliverable: library, headers, a pkg-config file and a CMake
# package config, so that find_package(<name>) and pkg-config --libs <name>
# both work against the install prefix.
#
#   qel_install_library(<target> DESCRIPTION <text> [REQUIRES <modules>]
#                       [REQUIRES_PRIVATE <modules>] [LIBS_PRIVATE <flags>]
#                       [INCLUDE_SUBDIR <dir>] [PACKAGES <names>] [PACKAGES_AFTER <names>])
#
# REQUIRES are pkg-config modules a user's program links too. PACKAGES are
# our CMake packages whose targets this one's interface names: found before
# its own targets are defined. PACKAGES_AFTER are found once they are, for a
# package that links back to this one (libwob_pf links libwob).
set(QEL_TEMPLATES "${CMAKE_CURRENT_LIST_DIR}/templates")

# The config file's lines that find each package once: a package already
# loaded (its target defined) is not looked for again, which ends the loop
# of two packages that name each other.
function(qel_find_packages_text out_var)
  set(text "")
  foreach(p IN LISTS ARGN)
    string(APPEND text "if(NOT TARGET ${p}::${p})\n  find_dependency(${p})\nendif()\n")
  endforeach()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

function(qel_install_library target)
  cmake_parse_arguments(ARG "" "DESCRIPTION;REQUIRES;REQUIRES_PRIVATE;LIBS_PRIVATE;INCLUDE_SUBDIR"
                        "PACKAGES;PACKAGES_AFTER" ${ARGN})
  if(NOT ARG_INCLUDE_SUBDIR)
    set(ARG_INCLUDE_SUBDIR ${target})
  endif()
  set(PC_NAME ${target})
  set(PC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(PC_REQUIRES "${ARG_REQUIRES}")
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
  qel_find_packages_text(PKG_FIND_BEFORE ${ARG_PACKAGES})
  qel_find_packages_text(PKG_FIND_AFTER ${ARG_PACKAGES_AFTER})
  configure_file("${QEL_TEMPLATES}/Config.cmake.in"
                 "${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake" @ONLY)
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake"
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake"
                "${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake"
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${target})
endfunction()

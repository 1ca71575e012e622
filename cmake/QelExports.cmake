# Derives a shared library's export list from its public headers: every line
# that starts with the export macro (QEL_API unless MACRO names another)
# declares one exported name. The list becomes the
# linker version script (everything else is local) and the reference of the
# export test.
function(qel_export_list out_var macro)
  set(names "")
  foreach(header IN LISTS ARGN)
    file(STRINGS "${header}" lines REGEX "^${macro} ")
    foreach(line IN LISTS lines)
      if(line MATCHES "^${macro} extern .*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)(\\[[^]]*\\])?;")
        list(APPEND names "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^${macro} [^(]*[^A-Za-z0-9_(]([A-Za-z_][A-Za-z0-9_]*)\\(")
        list(APPEND names "${CMAKE_MATCH_1}")
      else()
        message(FATAL_ERROR "${header}: cannot find the exported name in: ${line}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

# qel_export_from_headers(target [MACRO <export macro>] HEADERS h1 h2 ...)
function(qel_export_from_headers target)
  cmake_parse_arguments(ARG "" "MACRO" "HEADERS" ${ARGN})
  if(NOT ARG_MACRO)
    set(ARG_MACRO QEL_API)
  endif()
  qel_export_list(names ${ARG_MACRO} ${ARG_HEADERS})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_HEADERS})
  set(map "{\n  global:\n")
  foreach(n IN LISTS names)
    string(APPEND map "    ${n};\n")
  endforeach()
  string(APPEND map "  local:\n    *;\n};\n")
  set(map_file "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports")
  file(CONFIGURE OUTPUT "${map_file}" CONTENT "${map}")
  string(REPLACE ";" "\n" list_text "${names}")
  file(CONFIGURE OUTPUT "${list_file}" CONTENT "${list_text}\n")
  target_link_options(${target} PRIVATE "-Wl,--version-script=${map_file}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map_file}")
  set_property(TARGET ${target} PROPERTY QEL_EXPORT_LIST "${list_file}")
endfunction()

# Registers a test that the library exports exactly its header-declared names.
function(qel_add_export_test target)
  get_target_property(list_file ${target} QEL_EXPORT_LIST)
  add_test(NAME ${target}_exports
           COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-exports"
                   "$<TARGET_FILE:${target}>" "${list_file}")
endfunction()

# qel_add_header_check(<target> INCLUDE_DIR <dir> HEADERS <name>...): an object
# library <target>_header_check in which each public header, included as
# <name> from the include directory, compiles on its own as C11 and as C++.
function(qel_add_header_check target)
  cmake_parse_arguments(ARG "" "INCLUDE_DIR" "HEADERS" ${ARGN})
  set(sources "")
  foreach(h IN LISTS ARG_HEADERS)
    string(MAKE_C_IDENTIFIER "${h}" stem)
    foreach(ext IN ITEMS c cpp)
      set(src "${CMAKE_CURRENT_BINARY_DIR}/hdr/${stem}.${ext}")
      file(CONFIGURE OUTPUT "${src}" CONTENT "#include <${h}>\n")
      list(APPEND sources "${src}")
    endforeach()
  endforeach()
  add_library(${target}_header_check OBJECT ${sources})
  target_link_libraries(${target}_header_check PRIVATE qel_warnings)
  target_include_directories(${target}_header_check PRIVATE "${ARG_INCLUDE_DIR}")
  target_compile_options(${target}_header_check PRIVATE
    $<$<COMPILE_LANGUAGE:C>:-std=c11 -pedantic> $<$<COMPILE_LANGUAGE:CXX>:-pedantic>)
endfunction()

# qel_deliverable_library(<target> [MACRO <export macro>] HEADERS <public headers...>
#                         [SEAMS <internal headers...>])
# What every shared deliverable has in common: every symbol resolved at link time,
# versioned file names, its public headers installed, and exports derived from them.
# SEAMS are headers of test seams: their names are exported (and expected by the
# export test) so that tests linking the library reach them, but the headers are
# not installed, so the seams stay outside the documented API.
# HOST_SUPPLIES <regex> leaves names matching it to the process that loads the
# library (checked by the test <target>_undefined instead of at link time).
function(qel_deliverable_library target)
  cmake_parse_arguments(ARG "" "MACRO;HOST_SUPPLIES" "HEADERS;SEAMS" ${ARGN})
  if(ARG_HOST_SUPPLIES)
    if(QEL_BUILD_TESTS)
      add_test(NAME ${target}_undefined
               COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-undefined" "$<TARGET_FILE:${target}>"
                       "${ARG_HOST_SUPPLIES}")
    endif()
  else()
    target_link_options(${target} PRIVATE ${QEL_LINK_NO_UNDEFINED})
  endif()
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    PUBLIC_HEADER "${ARG_HEADERS}")
  if(ARG_MACRO)
    qel_export_from_headers(${target} MACRO ${ARG_MACRO} HEADERS ${ARG_HEADERS} ${ARG_SEAMS})
  else()
    qel_export_from_headers(${target} HEADERS ${ARG_HEADERS} ${ARG_SEAMS})
  endif()
endfunction()

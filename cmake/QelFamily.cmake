# A family of a library: one folder of sources built as an OBJECT library.
#
#   qel_family(<target> SOURCES a.cpp b.cpp ... [DEPENDS <lower families>])
#
# The folder (the caller's current source directory, or DIR) becomes an
# include directory of every family that depends on this one, so internal
# headers are included by bare name. DEPENDS are PRIVATE links: only the
# families named may be used, and CMake refuses a cycle between OBJECT
# libraries at configure time. The shared library is then linked from the
# families' objects (qel_family_objects).
function(qel_family target)
  cmake_parse_arguments(ARG "" "DIR" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  list(TRANSFORM ARG_SOURCES PREPEND "${ARG_DIR}/")
  add_library(${target} OBJECT ${ARG_SOURCES})
  target_include_directories(${target}
    PUBLIC "${ARG_DIR}"
    PRIVATE "${PROJECT_SOURCE_DIR}/shared/include")
  target_link_libraries(${target} PRIVATE qel_warnings Threads::Threads ${ARG_DEPENDS})
endfunction()

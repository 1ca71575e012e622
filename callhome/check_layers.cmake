# cmake -DROOT=<dir> -DAREAS=<a;b;...> [-DOWNERS=<file>] [-DPREFIX=<p/>]
#       -P check_layers.cmake
# Every source of an area includes only its own area and the areas before
# it: internal headers as "<PREFIX><area>/<file>.h", public headers by the
# area that owns them (OWNERS: one "<header> <area>" per line). The platform
# layer's headers (ch_pf_*) may be included anywhere. The same check holds
# callhome's areas (ROOT callhome) and an area's folders (ROOT that area,
# PREFIX "<area>/").
if(DEFINED OWNERS AND NOT OWNERS STREQUAL "")
  file(STRINGS "${OWNERS}" owner_lines)
  foreach(line IN LISTS owner_lines)
    string(REPLACE " " ";" pair "${line}")
    list(GET pair 0 header)
    list(GET pair 1 area)
    set(owner_${header} ${area})
  endforeach()
endif()
if(NOT DEFINED PREFIX)
  set(PREFIX "")
endif()

# Each area's place in the order.
set(place 0)
foreach(area IN LISTS AREAS)
  set(place_${area} ${place})
  math(EXPR place "${place} + 1")
endforeach()

set(violations "")
foreach(area IN LISTS AREAS)
  file(GLOB_RECURSE files "${ROOT}/${area}/*.h" "${ROOT}/${area}/*.cpp")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" includes REGEX "^#include [<\"]")
    foreach(inc IN LISTS includes)
      set(target "")
      if(inc MATCHES "^#include \"${PREFIX}([a-z]+)/[^\"]*\"")
        set(target ${CMAKE_MATCH_1})
        if(NOT DEFINED place_${target})
          set(target "")
        endif()
      elseif(inc MATCHES "^#include <wob/([^>]*)>")
        set(header ${CMAKE_MATCH_1})
        if(DEFINED owner_${header} AND DEFINED place_${owner_${header}})
          set(target ${owner_${header}})
        endif()
      endif()
      if(NOT target STREQUAL "" AND place_${target} GREATER place_${area})
        file(RELATIVE_PATH rel "${ROOT}" "${f}")
        list(APPEND violations "${rel}: ${inc} (${target} comes after ${area})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n" text)
  message(FATAL_ERROR "includes of a later area:\n${text}")
endif()
list(LENGTH AREAS count)
message(STATUS "${count} areas include only their own and earlier ones")

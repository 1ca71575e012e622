# cmake -DNM=<nm> -DLIBS=<lib;...> -P check_no_test_symbols.cmake
# The shipped libraries hold no test hook: every one lives in objects only
# the tests link.
set(found "")
foreach(lib IN LISTS LIBS)
  execute_process(COMMAND ${NM} -C ${lib} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${lib}")
  endif()
  string(REGEX MATCHALL "[^\n]*(_for_test|_ops_hook|reset_engine|queues_destroy|fail_allocations_after|_sync_hook|_clock_hook)[^\n]*" hits "${symbols}")
  foreach(h IN LISTS hits)
    list(APPEND found "${lib}: ${h}")
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "test hooks in shipped libraries:\n${text}")
endif()
message(STATUS "no test hook in ${LIBS}")

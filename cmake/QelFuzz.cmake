# libFuzzer targets, built only by the fuzz preset (clang). Every parser of outside
# input registers one here; scripts/test runs each for a short bounded time, seeded
# from fuzz/corpus/<name>/ in the source tree when that folder exists.
option(QEL_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(QEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QEL_FUZZ needs clang (use the fuzz preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(fuzzers)
endif()

# qel_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>] [INCLUDES <dirs...>])
# Outside the fuzz preset the same sources, linked without libFuzzer, replay
# fuzz/corpus/<name>/ and fuzz/crashes/<name>/ (commit a found crash there)
# as the test <name>_corpus.
function(qel_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT QEL_FUZZ)
    if(QEL_BUILD_TESTS)
      add_executable(${name}_replay ${F_SOURCES} "${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp")
      target_link_libraries(${name}_replay PRIVATE qel_warnings ${F_LIBS})
      if(F_INCLUDES)
        target_include_directories(${name}_replay PRIVATE ${F_INCLUDES})
      endif()
      add_test(NAME ${name}_corpus
               COMMAND ${name}_replay "${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}"
                                      "${PROJECT_SOURCE_DIR}/fuzz/crashes/${name}")
      set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 120)
    endif()
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE qel_warnings ${F_LIBS})
  if(F_INCLUDES)
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
  endif()
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzzers")
  add_dependencies(fuzzers ${name})
endfunction()

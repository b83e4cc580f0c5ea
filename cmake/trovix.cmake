# Helpers shared by every subsystem's CMakeLists.txt.

# trovix_subdirs(dir...): adds each sub-directory that has a CMakeLists.txt,
# so a subsystem can land folder by folder.
macro(trovix_subdirs)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()

# trovix_test(name SOURCES a_test.cc ... DEPS lib... [LABELS label...])
# A GoogleTest program registered with CTest. Label "concurrency" marks the
# tests that scripts/test also runs under ThreadSanitizer; "e2e" marks tests
# that start real processes. Not built in fuzz builds.
function(trovix_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(TROVIX_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(labels unit ${T_LABELS})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}")
endfunction()

# trovix_fuzzer(name SOURCES x_fuzz.cc DEPS lib... [CORPUS dir])
# A libFuzzer target, built only in fuzz builds (clang). CTest runs it for
# TROVIX_FUZZ_SECONDS over its seed corpus (label "fuzz").
set(TROVIX_FUZZ_SECONDS 20 CACHE STRING "seconds each fuzz target runs under ctest")
function(trovix_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT TROVIX_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/run_fuzzer.sh $<TARGET_FILE:${name}> ${TROVIX_FUZZ_SECONDS} "${F_CORPUS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()

# trovix_bench(name SOURCES x_bench.cc DEPS lib...)
# A Google Benchmark program; built in release only, never run by CTest.
function(trovix_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(TROVIX_FUZZ OR TROVIX_SANITIZE OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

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
# that start real processes. Not built in fuzz builds. A test finds the
# files of the source tree through TROVIX_SOURCE_DIR, the tree's root, so it
# passes from any working directory.
function(trovix_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(TROVIX_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE TROVIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(labels unit ${T_LABELS})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  foreach(label ${labels})
    set_property(GLOBAL APPEND PROPERTY TROVIX_LABEL_TARGETS_${label} ${name})
  endforeach()
endfunction()

# trovix_fuzzer(name SOURCES x_fuzz.cc DEPS lib... [CORPUS dir])
# A libFuzzer target, built only in fuzz builds (clang). CTest runs it for
# TROVIX_FUZZ_SECONDS over its seed corpus (label "fuzz"). Like a test or a
# one-component benchmark, a harness sits in the folder of the highest
# component it exercises, its seeds in that folder's testdata/: a folder's
# programs use only that folder and the ones below it.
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
  set_property(GLOBAL APPEND PROPERTY TROVIX_LABEL_TARGETS_fuzz ${name})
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
  set_property(GLOBAL APPEND PROPERTY TROVIX_BENCH_TARGETS ${name})
endfunction()

# What the default target (`all`, a bare `ninja`) builds. A tree configured
# for one run builds only what that run needs: "auto" keeps, in a
# ThreadSanitizer build, the test programs labelled "concurrency" and, in a
# fuzz build, the fuzz targets (label "fuzz"), each with the libraries it
# links; any other build keeps everything. A label name keeps only the
# programs of the tests with that label; "everything" keeps every target.
# Targets left out of `all` can still be built by name, and CTest lists their
# tests, so such a tree is meant to run `ctest -L <label>`.
set(TROVIX_ALL_TARGETS auto CACHE STRING
  "what the default target builds: auto, everything, or a test label")

# trovix_restrict_all(): applies TROVIX_ALL_TARGETS and defines the target
# Every target defined in the source tree, directory by directory.
function(trovix_all_build_targets out)
  set(all)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# trovix_check: what `all` builds less the benchmark programs, that is every
# library, program and test that the suite (scripts/test) builds and runs.
# Called once, after every subdirectory has been added.
function(trovix_restrict_all)
  trovix_apply_all_targets()
  get_property(benches GLOBAL PROPERTY TROVIX_BENCH_TARGETS)
  set(check)
  trovix_all_build_targets(targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(excluded ${t} EXCLUDE_FROM_ALL)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       AND NOT excluded AND NOT t IN_LIST benches)
      list(APPEND check ${t})
    endif()
  endforeach()
  add_custom_target(trovix_check)
  if(check)
    add_dependencies(trovix_check ${check})
  endif()
endfunction()

function(trovix_apply_all_targets)
  set(label ${TROVIX_ALL_TARGETS})
  if(label STREQUAL "auto")
    if(TROVIX_FUZZ)
      set(label fuzz)
    elseif(TROVIX_SANITIZE STREQUAL "thread")
      set(label concurrency)
    else()
      set(label everything)
    endif()
  endif()
  if(label STREQUAL "everything" OR label STREQUAL "")
    return()
  endif()
  get_property(keep GLOBAL PROPERTY TROVIX_LABEL_TARGETS_${label})
  if(NOT keep)
    message(WARNING "TROVIX_ALL_TARGETS=${TROVIX_ALL_TARGETS}: no test labelled \"${label}\"; `all` builds nothing")
  endif()
  set(excluded 0)
  trovix_all_build_targets(targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR t IN_LIST keep)
      continue()
    endif()
    # Still built when a kept target links it.
    set_property(TARGET ${t} PROPERTY EXCLUDE_FROM_ALL TRUE)
    math(EXPR excluded "${excluded} + 1")
  endforeach()
  list(LENGTH keep kept)
  message(STATUS "all: the ${kept} targets of tests labelled \"${label}\" (${excluded} others only on demand)")
endfunction()

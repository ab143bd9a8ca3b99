# Adds a static library of the .cpp files of the current folder (and its subfolders with RECURSE).
function(quillmesh_library name)
  cmake_parse_arguments(ARG "RECURSE" "" "LINK" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS *.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS *.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  if(QUILLMESH_PROFILE_STAMP)
    set_property(SOURCE ${sources} APPEND PROPERTY OBJECT_DEPENDS ${QUILLMESH_PROFILE_STAMP})
  endif()
  target_link_libraries(${name} PUBLIC quillmesh_base ${ARG_LINK})
  target_precompile_headers(${name} REUSE_FROM quillmesh_pch)
  # The program's own libraries, of which its build stamp keeps the time.
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/src/" position)
  if(position EQUAL 0)
    set_property(GLOBAL APPEND PROPERTY QUILLMESH_PROGRAM_LIBRARIES ${name})
  endif()
endfunction()

# Adds a test program of the *_test.cpp files under the current folder.
function(quillmesh_tests name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS *_test.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE quillmesh_test_main quillmesh_fakes ${ARG_LINK})
  target_precompile_headers(${name} REUSE_FROM quillmesh_test_pch)
  add_dependencies(${name} quillmesh-bridge)
  # A test that runs longer has hung. Under the sanitizers it gets three times as long, as the
  # tests' own patience does.
  set(timeout 120)
  if(QUILLMESH_SANITIZE)
    set(timeout 360)
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${timeout})
endfunction()

# Adds a benchmark program; `make bench` builds and runs all of them.
function(quillmesh_bench name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  add_executable(bench_${name} ${name}.cpp)
  target_link_libraries(bench_${name} PRIVATE quillmesh_bench_support ${ARG_LINK})
  target_precompile_headers(bench_${name} REUSE_FROM quillmesh_pch)
  add_dependencies(bench_${name} quillmesh-bridge)
  add_dependencies(benchmarks bench_${name})
endfunction()

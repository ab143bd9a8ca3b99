set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

set(QUILLMESH_SANITIZE "" CACHE STRING "Sanitizers to build with, as given to -fsanitize=")

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
# Line tables only: full debug information doubles the time of an Asio build.
set(CMAKE_CXX_FLAGS_DEBUG "-g1")

set(QUILLMESH_FUZZ OFF CACHE BOOL "Build only the fuzz targets, with clang 16 and libFuzzer")

if(QUILLMESH_FUZZ)
  # clang 16 takes libstdc++ 12's std::expected once told that its concepts are complete.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined -g1
                      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING _GLIBCXX_ASSERTIONS)
else()
  # The last four are false alarms of g++ 12 inside libstdc++ and coroutine frames.
  add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-restrict
                      -Wno-maybe-uninitialized -Wno-free-nonheap-object -Wno-mismatched-new-delete)
endif()
add_link_options(-fuse-ld=lld)

if(QUILLMESH_SANITIZE)
  add_compile_options(-fsanitize=${QUILLMESH_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=${QUILLMESH_SANITIZE})
  # Asio recycles coroutine frames, which would hide their use after free.
  add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING _GLIBCXX_ASSERTIONS)
endif()

find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  endif()
endif()

# The files that instantiate Beast and TLS operations take gigabytes each.
set_property(GLOBAL PROPERTY JOB_POOLS heavy=4)

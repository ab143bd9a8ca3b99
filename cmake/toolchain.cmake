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

# The Release build is optimised by a profile of the bridge's own turns (scripts/train-profile): a
# build with QUILLMESH_PROFILE_GENERATE=dir writes one there as it runs, and one with
# QUILLMESH_PROFILE_USE=dir is compiled by it. Names in the profile are taken relative to the build
# folder, so that the two builds find each other's. A function changed since the profile was taken
# is compiled as without one; one the profile never saw run is optimised for speed all the same.
set(QUILLMESH_PROFILE_GENERATE "" CACHE PATH "Where an instrumented build writes its profile")
set(QUILLMESH_PROFILE_USE "" CACHE PATH "The profile that the build is optimised by")
if(QUILLMESH_PROFILE_GENERATE)
  add_compile_options(-fprofile-generate=${QUILLMESH_PROFILE_GENERATE} -fprofile-update=atomic
                      -fprofile-prefix-path=${CMAKE_BINARY_DIR})
  add_link_options(-fprofile-generate=${QUILLMESH_PROFILE_GENERATE})
elseif(QUILLMESH_PROFILE_USE)
  # A profile older than the sources has counts that no longer agree with each other (a function
  # changed since, its callers not): -fprofile-correction smooths them over. The last three are
  # false alarms of g++ 12 inside libstdc++'s string copies, as at -O3, once the profile has
  # inlined more of them.
  add_compile_options(-fprofile-use=${QUILLMESH_PROFILE_USE} -fprofile-partial-training
                      -fprofile-prefix-path=${CMAKE_BINARY_DIR} -fprofile-correction
                      -Wno-missing-profile -Wno-coverage-mismatch -Wno-array-bounds
                      -Wno-stringop-overflow -Wno-stringop-overread)
  # Each object is compiled anew when the profile is taken again.
  set(QUILLMESH_PROFILE_STAMP ${QUILLMESH_PROFILE_USE}/trained)
endif()

if(QUILLMESH_SANITIZE)
  add_compile_options(-fsanitize=${QUILLMESH_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=${QUILLMESH_SANITIZE})
  # Asio recycles coroutine frames, which would hide their use after free.
  add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING _GLIBCXX_ASSERTIONS)
endif()

# An object compiled by a profile depends on the profile, which the cache does not follow.
find_program(CCACHE ccache)
if(CCACHE AND NOT QUILLMESH_PROFILE_USE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  endif()
endif()

# The files that instantiate Beast and TLS operations take gigabytes each.
set_property(GLOBAL PROPERTY JOB_POOLS heavy=4)

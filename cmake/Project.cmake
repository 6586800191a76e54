# Helpers shared by every CMakeLists.txt of the project.

function(quillet_add_folders root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir ${list_file} DIRECTORY)
    add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_BINARY_DIR}/${dir})
  endforeach()
endfunction()

# quillet_library(NAME [SOURCES files...] [LIBS libs...])
# A static library of the .cpp files in the calling folder (not its sub-folders) unless SOURCES is given.
function(quillet_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  quillet_units(${name} ${QUILLET_LIBRARY_UNITY} ${ARG_SOURCES})
  if(name IN_LIST quillet_unity_inlined_as_alone)
    # GCC lets a unit below large-unit-insns instructions grow by inlining without bound, and a larger one
    # by inline-unit-growth (40%) at most. Most files are below the bound on their own and a unit of 16 is
    # far above it: once its budget is spent the inliner leaves short calls (literal comparisons) as calls.
    # These libraries' units are bounded as their files were.
    math(EXPR large_unit "${QUILLET_UNITY_BATCH} * 10000")
    foreach(source IN LISTS ${name}_compiled_sources)
      if(source MATCHES "_unit_[0-9]+\\.cpp$")
        set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS
                     "$<$<CXX_COMPILER_ID:GNU>:--param=large-unit-insns=${large_unit}>")
      endif()
    endforeach()
  endif()
  add_library(${name} STATIC ${${name}_compiled_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
  # The project root for the units, which include their files by paths relative to it.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  if(QUILLET_LIBRARY_UNITY AND name IN_LIST QUILLET_FILE_AT_A_TIME_LIBRARIES)
    set(sources)
    foreach(source IN LISTS ARG_SOURCES)
      get_filename_component(source ${source} ABSOLUTE)
      list(APPEND sources ${source})
    endforeach()
    set_property(TARGET ${name} PROPERTY QUILLET_SOURCES ${sources})
    # Made once the folder's list has set the library up (its dependencies and properties); a deferred
    # call's arguments are read when it runs, so the name goes in now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL quillet_library_file_at_a_time [[${name}]])")
  endif()
endfunction()

# Libraries also built as <name>_file_at_a_time, whose files compile one at a time: benchmarks compare a
# build in units against it, so that what the units cost at run time (inlining the compiler gave up)
# shows as a ratio. Only for benchmark builds (scripts/bench): a copy costs a whole library's compile.
set(QUILLET_FILE_AT_A_TIME_LIBRARIES "" CACHE STRING
    "Libraries also built one file at a time as <name>_file_at_a_time, for the benchmarks that compare")

function(quillet_library_file_at_a_time name)
  set(copy ${name}_file_at_a_time)
  get_target_property(sources ${name} QUILLET_SOURCES)
  add_library(${copy} STATIC EXCLUDE_FROM_ALL ${sources})
  foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES LINK_LIBRARIES INTERFACE_LINK_LIBRARIES
                   COMPILE_OPTIONS COMPILE_DEFINITIONS POSITION_INDEPENDENT_CODE CXX_STANDARD
                   CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
    get_target_property(value ${name} ${property})
    if(NOT value STREQUAL "value-NOTFOUND")
      set_property(TARGET ${copy} PROPERTY ${property} ${value})
    endif()
  endforeach()
  get_target_property(dependencies ${name} MANUALLY_ADDED_DEPENDENCIES)
  if(dependencies)
    add_dependencies(${copy} ${dependencies})
  endif()
endfunction()

# A library's or test program's files are compiled a few at a time as one unit: most of a file's cost is
# parsing the same headers (the standard library, JSON, GoogleTest, the library's interfaces) again. The
# units are written here rather than by CMake's own unity build, which includes each file by its
# absolute path: these include it relative to the project root, so that every clone of the project makes
# the same units and a compiler cache keyed by paths relative to the checkout serves them all.
option(QUILLET_LIBRARY_UNITY "Compile a library's files a few at a time as one unit" ON)
option(QUILLET_TEST_UNITY "Compile a test program's files a few at a time as one unit" ON)
# Larger units pay fewer times for the templates and inline functions that every unit instantiates and
# emits again: a library unit of 16 files costs some 13% less than two of 8, a test unit of 16 (mostly
# GoogleTest's and the fixtures' templates) a quarter less. The sizes are part of the tree rather than
# cached options: every build then makes the units whose neighbours were compiled and checked together
# (and that the shared compiler cache holds), and a folder configured with other sizes before does not
# keep them.
set(QUILLET_UNITY_BATCH 16)  # library files per unit
set(QUILLET_TEST_UNITY_BATCH 16)  # a test program's files per unit
# Files that compile alone, relative to the project root.
set(quillet_unity_alone
  # Compiled again into the shared C library, which must not pull its neighbours' copy from the archive.
  Sources/TextNorm/lib/c_interface.cpp
)
# Libraries whose units may inline as much as their files did alone. The text normaliser's sentence
# drivers compare short literals at every word: in units of 16 those comparisons became calls to memcmp,
# and the drivers lost a sixth to a fifth of their speed. With the limit raised its units took 48 s of
# processor time to compile against 44 s (107 s for its files one at a time); a library joins where a
# benchmark shows the loss, since the limit changes its units' keys in the compiler cache.
set(quillet_unity_inlined_as_alone textnorm)
# A file renamed under a stale entry would silently join a unit again.
foreach(file IN LISTS quillet_unity_alone)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${file})
    message(FATAL_ERROR "quillet_unity_alone names ${file}, which does not exist")
  endif()
endforeach()

# Sets <name>_compiled_sources in the caller to what the target compiles: its units and the files left
# alone (all of them unless <enabled>). Units hold QUILLET_UNITY_BATCH files.
function(quillet_units name enabled)
  set(compiled)
  set(grouped)
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE)
    # Files the build writes are compiled as they are, after they are written.
    string(FIND "${path}" "${PROJECT_BINARY_DIR}/" generated)
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${path})
    if(NOT enabled OR path IN_LIST quillet_unity_alone OR NOT path MATCHES "\\.cpp$"
       OR path MATCHES "^\\.\\." OR generated EQUAL 0)
      list(APPEND compiled ${source})
    else()
      list(APPEND grouped ${path})
    endif()
  endforeach()
  # Neighbours in the folder's order, in units of even size.
  list(LENGTH grouped count)
  if(count GREATER 0)
    math(EXPR units "(${count} + ${QUILLET_UNITY_BATCH} - 1) / ${QUILLET_UNITY_BATCH}")
    math(EXPR last "${units} - 1")
    foreach(unit RANGE ${last})
      math(EXPR first "${count} * ${unit} / ${units}")
      math(EXPR end "${count} * (${unit} + 1) / ${units}")
      math(EXPR size "${end} - ${first}")
      list(SUBLIST grouped ${first} ${size} files)
      if(size EQUAL 1)
        list(APPEND compiled ${PROJECT_SOURCE_DIR}/${files})
        continue()
      endif()
      set(content "// Generated by cmake/Project.cmake.\n")
      foreach(file IN LISTS files)
        string(APPEND content "#include \"${file}\"\n")
      endforeach()
      set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}_unit_${unit}.cpp)
      file(CONFIGURE OUTPUT ${output} CONTENT "${content}")
      list(APPEND compiled ${output})
    endforeach()
  endif()
  set(${name}_compiled_sources ${compiled} PARENT_SCOPE)
endfunction()

# Every test case runs as its own process unless this is set: then each test program is run whole in this
# many ctest tests, each taking its share of the cases (GoogleTest's own sharding). The instrumented pass
# uses it: there a process's start costs half a second, and loading LibTorch another two, which one process
# per case would pay some two thousand times.
set(QUILLET_TEST_SHARDS 0 CACHE STRING "ctest tests per test program, each running its share of the cases (0: one per case)")

# Test programs share one precompiled header of what nearly every test file includes: parsing GoogleTest,
# JSON and the standard library is a fifth of a test unit's compile. A program whose flags differ from the
# first one's parses the headers as usual.
option(QUILLET_TEST_PCH "Test programs share a precompiled header of GoogleTest, JSON and the standard library" ON)
function(quillet_test_pch target)
  if(NOT QUILLET_TEST_PCH)
    return()
  endif()
  if(NOT TARGET quillet_test_pch)
    set(main ${PROJECT_BINARY_DIR}/quillet_test_pch.cpp)
    file(CONFIGURE OUTPUT ${main} CONTENT "int main() { return 0; }\n")
    add_executable(quillet_test_pch ${main})
    target_link_libraries(quillet_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(quillet_test_pch PRIVATE
      <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp> <algorithm> <array> <atomic> <chrono> <cmath>
      <condition_variable> <cstdint> <cstdlib> <cstring> <filesystem> <fstream> <functional> <map> <memory>
      <mutex> <optional> <set> <span> <sstream> <string> <string_view> <thread> <unordered_map> <utility>
      <variant> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM quillet_test_pch)
endfunction()

# quillet_test(NAME [SOURCES files...] [LIBS libs...] [TIMEOUT seconds])
# A GoogleTest program of the .cpp files in the calling folder unless SOURCES is given; every test case
# is discovered and run by ctest as its own process (or the program runs in shares: QUILLET_TEST_SHARDS).
# TIMEOUT replaces ctest's default for its cases.
function(quillet_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(QUILLET_UNITY_BATCH ${QUILLET_TEST_UNITY_BATCH})
  quillet_units(${name} ${QUILLET_TEST_UNITY} ${ARG_SOURCES})
  add_executable(${name} ${${name}_compiled_sources})
  # The project root last: units include their files by paths relative to it.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests
                             ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quillet_test_support platform_backend_development GTest::gtest
                        GTest::gmock)
  quillet_test_pch(${name})
  # ctest starts each case as its own process: at a fixed address the loader has no relocation table of a
  # million entries to apply first (most of a short case's cost in the instrumented build).
  target_link_options(${name} PRIVATE -no-pie)
  set(properties ENVIRONMENT "QUILLET_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_TIMEOUT)
    list(APPEND properties TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(QUILLET_TEST_SHARDS GREATER 0)
    math(EXPR last "${QUILLET_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}/${shard} COMMAND ${PROJECT_SOURCE_DIR}/cmake/run-test-share $<TARGET_FILE:${name}>)
      # A share runs many cases one after another: it gets the time of many of them, and the longest (the
      # engine's, some five minutes) eight times over, which a busy machine needs.
      set_tests_properties(${name}/${shard} PROPERTIES TIMEOUT 2400 ENVIRONMENT
        "QUILLET_BUILD_DIR=${PROJECT_BINARY_DIR};GTEST_TOTAL_SHARDS=${QUILLET_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# quillet_benchmark(NAME [SOURCES files...] [LIBS libs...])
function(quillet_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Benchmarks)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} platform_backend_development benchmark::benchmark)
endfunction()

# quillet_backend(NAME SOURCES files... [LIBS libs...])
# A shared library opened at run time with platform::openBackendSymbol; it lands beside the engine, where a
# released engine looks for it.
function(quillet_backend name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Sources)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  # An installed engine looks for its backends in the lib folder beside its bin folder.
  install(TARGETS ${name} LIBRARY DESTINATION lib COMPONENT engine)
endfunction()

# quillet_host_tool(TARGET)
# A program the build runs to make data (the grammar compiler): in an instrumented build it is compiled and
# linked without the sanitizers, whose allocator alone makes it run six times longer for output that the
# normal build makes and checks alike. It must link no instrumented library of the project.
function(quillet_host_tool target)
  if(QUILLET_SANITIZE)
    foreach(property COMPILE_OPTIONS LINK_OPTIONS)
      get_target_property(options ${target} ${property})
      if(options)
        list(REMOVE_ITEM options ${QUILLET_SANITIZER_FLAGS})
        set_property(TARGET ${target} PROPERTY ${property} ${options})
      endif()
    endforeach()
  endif()
endfunction()

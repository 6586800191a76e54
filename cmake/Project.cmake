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
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# A test program's files can be compiled as one unit: most of a test file's cost is parsing the same
# headers (GoogleTest, the library's interfaces, the standard library) again.
option(QUILLET_TEST_UNITY "Compile each test program's files as one unit" OFF)
# Test files that declare the same names as a neighbour in their anonymous namespaces, relative to the
# project root, and programs where most files do: these compile alone.
set(quillet_unity_alone
  Tests/QuilletEngine/Engine/CommandLineTests.cpp
  Tests/QuilletEngine/Engine/PipelineCommandTests.cpp
  Tests/QuilletEngine/Engine/SampleMeetingTests.cpp
  Tests/QuilletEngine/Engine/TrackWriterTests.cpp
  Tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/RescoringPassTests.cpp
  Tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyTextTests.cpp
  Tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordAlignmentTests.cpp
  Tests/Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkedTranscriptionTests.cpp
  Tests/Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManagerTests.cpp
  Tests/Vocalith/Diarizer/SegmentBuildingTests.cpp
)
set(quillet_unity_off textnorm_tests)

function(quillet_test_unity name)
  if(NOT QUILLET_TEST_UNITY OR name IN_LIST quillet_unity_off)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE)
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${path})
    if(path IN_LIST quillet_unity_alone)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# quillet_test(NAME [SOURCES files...] [LIBS libs...] [TIMEOUT seconds])
# A GoogleTest program of the .cpp files in the calling folder unless SOURCES is given; every test case
# is discovered and run by ctest as its own process. TIMEOUT replaces ctest's default for its cases.
function(quillet_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  quillet_test_unity(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quillet_test_support platform_backend_development GTest::gtest
                        GTest::gmock)
  # ctest starts each case as its own process: at a fixed address the loader has no relocation table of a
  # million entries to apply first (most of a short case's cost in the instrumented build).
  target_link_options(${name} PRIVATE -no-pie)
  set(properties ENVIRONMENT "QUILLET_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_TIMEOUT)
    list(APPEND properties TIMEOUT ${ARG_TIMEOUT})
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
# A program the build runs to make data (the grammar compiler): in an instrumented build its own code is
# compiled without the sanitizers, which would multiply its running time for output that the normal
# build makes and checks alike. It still links the sanitizers' runtime for the libraries it shares.
function(quillet_host_tool target)
  if(QUILLET_SANITIZE)
    get_target_property(options ${target} COMPILE_OPTIONS)
    list(REMOVE_ITEM options ${QUILLET_SANITIZER_FLAGS})
    set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${options})
  endif()
endfunction()

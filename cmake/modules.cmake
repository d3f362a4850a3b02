# One static library per module, from the module folder's sources.
# A module without sources yet is an interface library of the same name.
function(ephgate_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  # Every library, for the programs that may use any of them (bench/).
  set_property(GLOBAL APPEND PROPERTY EPHGATE_LIBRARIES ephgate_${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(ephgate_${name} STATIC ${srcs})
    if(EPHGATE_UNITY_LIBS)
      set_target_properties(ephgate_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
    target_include_directories(ephgate_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ephgate_${name} PUBLIC ${M_DEPS})
  else()
    add_library(ephgate_${name} INTERFACE)
    target_include_directories(ephgate_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ephgate_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# One test executable per test folder from tests/<folder>/*.cpp, linked with
# the libraries its files include (DEPS), labelled with the folder's module.
function(ephgate_tests folder)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  string(REPLACE "/" "_" name ${folder})
  string(REGEX REPLACE "/.*" "" label ${folder})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(EPHGATE_TSAN)
    # The ThreadSanitizer run runs only the Concurrency suites: only the files
    # that hold one are built (looked at again whenever a test file changes).
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${srcs})
    set(all ${srcs})
    set(srcs)
    foreach(f ${all})
      file(STRINGS ${f} hit REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|INSTANTIATE_TEST_SUITE_P)\\([ \t]*Concurrency" LIMIT_COUNT 1)
      if(hit)
        list(APPEND srcs ${f})
      endif()
    endforeach()
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  # A test executable compiles as a few large units: the test files share the
  # gtest, gmock and project headers, which then are parsed and instantiated
  # once per batch instead of once per file (less than half the compile time).
  if(EPHGATE_UNITY_TESTS)
    set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  # The test files themselves at -Og in the optimised trees: the libraries
  # under test keep the build type's optimisation (what ships), while the
  # tests' own code, which no test times, compiles in some 40 % less time.
  if(NOT EPHGATE_OPTIMISE_TESTS AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    target_compile_options(test_${name} PRIVATE -Og)
  endif()
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gmock ephgate_test_main)
  target_compile_definitions(test_${name} PRIVATE EPHGATE_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(test_${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} ENVIRONMENT "TZ=Europe/Berlin"
    DISCOVERY_TIMEOUT 60)
endfunction()

# One fuzz target per folder fuzz/<name>/: its sources define
# LLVMFuzzerTestOneInput, linked with the libraries its files include (DEPS).
# With EPHGATE_FUZZ libFuzzer drives it (scripts/fuzz); else replay_main.cpp
# runs every file of fuzz/<name>/corpus/ once, as the test fuzz_<name>
# (label fuzz), so that an input that once broke the target stays fixed.
function(ephgate_fuzz name)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  add_executable(fuzz_${name} ${srcs})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
  if(EPHGATE_FUZZ)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(fuzz_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/replay_main.cpp)
    add_test(NAME fuzz_${name} COMMAND fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}/corpus
             WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz ENVIRONMENT "TZ=Europe/Berlin")
  endif()
endfunction()

# vexa_test_target(<target>)
#
# Test code compiles without optimisation, and in batches of sources compiled as one: the headers
# every test reads (the test framework, JSON, Asio) are most of a test source's compile time, and a
# batch reads them once.
function(vexa_test_target target)
  target_compile_options(${target} PRIVATE ${VEXA_TEST_COMPILE_OPTIONS})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# vexa_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One static library per source directory: every *.cpp of the directory except *_test.cpp and main.cpp
# becomes part of the library `vexa_<name>`; every *_test.cpp becomes part of the unit-test
# binary `vexa_<name>_tests`, registered with CTest (label "unit").
# Sources are globbed so that adding a file needs no edit here.
function(vexa_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  # A program's entry point is never part of a library.
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(lib vexa_${name})
  if(sources)
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  if(tests AND VEXA_TESTS)
    set(test_bin vexa_${name}_tests)
    add_executable(${test_bin} ${tests})
    target_link_libraries(${test_bin} PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gtest_main GTest::gmock)
    vexa_test_target(${test_bin})
    target_compile_definitions(${test_bin} PRIVATE
      VEXA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VEXA_VECTORS_DIR="${VEXA_VECTORS_DIR}")
    gtest_discover_tests(${test_bin}
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS unit)
  endif()
endfunction()

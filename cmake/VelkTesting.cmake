find_package(GTest REQUIRED)
include(GoogleTest)

# velk_test_suite(<label> SOURCES <files...> LIBS <targets...>)
# Builds one test program per folder and registers each test case with CTest
# under the folder's label, so `ctest -L <label>` runs one folder.
function(velk_test_suite label)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(exe ${label}-tests)
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${exe}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label}
    ENVIRONMENT "VELK_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

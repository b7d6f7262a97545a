# One test binary per test file: tests/<pkg>/<name>_test.cc becomes <pkg>_<name>_test, so a
# package's tests build and fail independently. CTest runs them all.
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB_RECURSE test_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cc)
foreach(file ${test_files})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${file})
  get_filename_component(dir ${rel} DIRECTORY)
  get_filename_component(stem ${rel} NAME_WE)
  string(REPLACE "/" "_" prefix "${dir}")
  set(target ${prefix}_${stem})
  # Helpers of one test (tests/<pkg>/<name>_test_*.cc) link into it.
  file(GLOB extra CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/${stem}_*.cc)
  add_executable(${target} ${file} ${extra})
  target_link_libraries(${target} PRIVATE pellan GTest::gtest GTest::gmock GTest::gtest_main)
  # Shared helpers: "testing/run_command.h".
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    VIMO_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures"
    VIMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VIMO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
endforeach()

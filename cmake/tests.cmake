# One test binary per test file, named from its path: tests/<pkg>/<name>_test.cc becomes
# <pkg>_<name>_test, tests/<pkg>/<layer>/<name>_test.cc <pkg>_<layer>_<name>_test, so a
# package's tests build and fail independently. CTest runs them all.
#
# Every test links vimo_shared, one shared library holding the objects of every library of
# the project, and one build of the network's data: the project's network (vimo_network),
# or for the tests under tests/testnet/ the test network (vimo_testnet_network, with
# VIMO_TEST_NETWORK defined), which need its data and scaled timings and run the test
# network's program (testnet/vimo); CTest labels those "testnet". A sanitizer tree leaves
# them out (VIMO_TESTNET_TESTS).
#
# Every test links vimo_testing: its main, which also runs the binary's child-process entries
# (testing/child_process.h: `<binary> --vimo-child=<name>`, never registered as tests), and
# the outside-tool helper (testing/outside_tool.h: a missing tool skips, or fails when
# VIMO_REQUIRE_TOOLS is set, as .ci/run does).
#
# A test file that holds the line (one per file)
#     // ctest-resource-lock: NAME
# gives every test of its binary the RESOURCE_LOCK NAME, so that CTest never runs two tests
# holding the same lock at once. Tests that bind the fixed ports 17939, 28633 or 21488, on all
# interfaces or on one loopback address (which a bind on all of them refuses), take
# "vimo_ports".
find_package(GTest REQUIRED)
include(GoogleTest)

# What every test links: its main (which also runs the binary's child-process entries,
# testing/child_process.h) and the outside-tool helper (testing/outside_tool.h).
add_library(vimo_testing STATIC
  ${CMAKE_SOURCE_DIR}/tests/testing/outside_tool.cc
  ${CMAKE_SOURCE_DIR}/tests/testing/child_process.cc
  ${CMAKE_SOURCE_DIR}/tests/testing/test_main.cc)
target_link_libraries(vimo_testing PUBLIC GTest::gtest Threads::Threads)
target_include_directories(vimo_testing PUBLIC ${CMAKE_SOURCE_DIR}/tests)

if(VIMO_SANITIZE)
  set(testnet_default OFF)
else()
  set(testnet_default ON)
endif()
option(VIMO_TESTNET_TESTS "Build the tests that run the test network" ${testnet_default})

# The objects of every library in one shared library, with what compiling against them needs.
get_property(vimo_libraries GLOBAL PROPERTY VIMO_LIBRARIES)
get_property(vimo_targets GLOBAL PROPERTY VIMO_TARGETS)
get_property(vimo_outside_deps GLOBAL PROPERTY VIMO_DEPS)
list(REMOVE_DUPLICATES vimo_outside_deps)
list(REMOVE_ITEM vimo_outside_deps ${vimo_targets})
set(vimo_objects)
foreach(lib ${vimo_libraries})
  list(APPEND vimo_objects $<TARGET_OBJECTS:${lib}>)
endforeach()
add_library(vimo_shared SHARED ${vimo_objects})
target_include_directories(vimo_shared PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vimo_shared PUBLIC ${vimo_outside_deps})

file(GLOB_RECURSE test_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cc)
foreach(file ${test_files})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${file})
  set(testnet OFF)
  if(rel MATCHES "^testnet/")
    if(NOT VIMO_TESTNET_TESTS)
      continue()
    endif()
    set(testnet ON)
  endif()
  get_filename_component(dir ${rel} DIRECTORY)
  get_filename_component(stem ${rel} NAME_WE)
  string(REPLACE "/" "_" prefix "${dir}")
  set(target ${prefix}_${stem})
  # Helpers of one test (<name>_test_*.cc beside it) link into it.
  file(GLOB extra CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/${stem}_*.cc)
  add_executable(${target} ${file} ${extra})
  # As the program's: exported symbols name functions in stacks and profiles.
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  if(testnet)
    target_link_libraries(${target} PRIVATE vimo_shared vimo_testnet_network)
    target_compile_definitions(${target} PRIVATE VIMO_TEST_NETWORK=1
                               VIMO_TESTNET_PROGRAM="${CMAKE_BINARY_DIR}/testnet/vimo")
    add_dependencies(${target} vimo_testnet)
  else()
    target_link_libraries(${target} PRIVATE vimo_shared vimo_network)
  endif()
  target_link_libraries(${target} PRIVATE vimo_testing GTest::gtest GTest::gmock)
  # Shared helpers: "testing/run_command.h", "brova/network/network_test_util.h".
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    VIMO_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures"
    VIMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VIMO_BINARY_DIR="${CMAKE_BINARY_DIR}")

  # Each test is labelled with its binary, so that a run can pick suites (ctest -L); those of
  # the test-network tree with "testnet". (One label: the discovery splits lists.)
  if(testnet)
    set(props TIMEOUT 300 LABELS testnet)
  else()
    set(props TIMEOUT 300 LABELS ${target})
  endif()
  # A test that runs many rounds of the service may ask for more time than the default.
  file(STRINGS ${file} limit REGEX "^// ctest-timeout: [0-9]+$" LIMIT_COUNT 1)
  if(limit)
    string(REPLACE "// ctest-timeout: " "" limit "${limit}")
    list(TRANSFORM props REPLACE "^300$" "${limit}")
  endif()
  file(STRINGS ${file} lock REGEX "^// ctest-resource-lock: [A-Za-z0-9_]+$" LIMIT_COUNT 1)
  if(lock)
    string(REPLACE "// ctest-resource-lock: " "" lock "${lock}")
    list(APPEND props RESOURCE_LOCK ${lock})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endforeach()

# The include check (scripts/check-layers): passes on the checkout and on a copy of the
# framework, fails naming an include planted against the order of layers.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME scripts_check_layers_test
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/scripts/check_layers_test.py
                 ${CMAKE_SOURCE_DIR})
set_tests_properties(scripts_check_layers_test PROPERTIES TIMEOUT 120)

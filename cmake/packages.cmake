# vimo_package(NAME DEPS ...): the static library of the package in src/NAME, built from
# every source below that folder. A package without sources yet is an interface library,
# so that the ones that call it link the same way either way.
#
# vimo_layer(NAME DIR PATH DEPS ...): the static library of one layer of a package split into
# layers, built from the sources directly in src/PATH (a sub-folder is a layer of its own).
# A layer links only the layers and packages below it; scripts/check-layers holds the same
# order for the #include lines.
#
# Every library is compiled once, position-independent: the programs link the static
# libraries, and the tests link one shared library made of the same objects (vimo_shared,
# cmake/tests.cmake), so that each test binary holds only its own code.
#
# The network's data (src/blockchain/model/network_data.cc) is the one source that differs
# between the project's network and the test network; it is left out of its layer and built
# twice, into vimo_network and vimo_testnet_network. Every program and test links exactly one
# of them.

function(vimo_library name sources)
  cmake_parse_arguments(PKG "" "" "DEPS" ${ARGN})
  # Every dependency, and every name of ours: the shared library links what is not ours.
  set_property(GLOBAL APPEND PROPERTY VIMO_DEPS ${PKG_DEPS})
  set_property(GLOBAL APPEND PROPERTY VIMO_TARGETS ${name})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${PKG_DEPS})
    set_property(GLOBAL APPEND PROPERTY VIMO_LIBRARIES ${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${PKG_DEPS})
  endif()
endfunction()

set(VIMO_NETWORK_SOURCE ${CMAKE_SOURCE_DIR}/src/blockchain/model/network_data.cc)

function(vimo_package name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cc)
  list(REMOVE_ITEM sources ${VIMO_NETWORK_SOURCE})
  vimo_library(${name} "${sources}" ${ARGN})
endfunction()

function(vimo_layer name)
  cmake_parse_arguments(LAYER "" "DIR" "" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${LAYER_DIR}/*.cc)
  list(REMOVE_ITEM sources ${VIMO_NETWORK_SOURCE})
  vimo_library(${name} "${sources}" ${LAYER_UNPARSED_ARGUMENTS})
endfunction()

# The two builds of the network's data, as object libraries: their objects go straight into
# each program, after whatever library calls them.
function(vimo_networks)
  add_library(vimo_network OBJECT ${VIMO_NETWORK_SOURCE})
  add_library(vimo_testnet_network OBJECT ${VIMO_NETWORK_SOURCE})
  target_compile_definitions(vimo_testnet_network PRIVATE VIMO_TEST_NETWORK=1)
  foreach(t vimo_network vimo_testnet_network)
    target_include_directories(${t} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  endforeach()
endfunction()

# vimo_package(NAME DEPS ...): the static library of the package in src/NAME, built from
# every source below that folder. A package without sources yet is an interface library,
# so that the ones that call it link the same way either way.
#
# vimo_layer(NAME DIR PATH DEPS ...): the static library of one layer of a package split into
# layers, built from the sources directly in src/PATH (a sub-folder is a layer of its own).
# A layer links only the layers and packages below it; scripts/check-layers holds the same
# order for the #include lines.
#
# A sanitizer tree (VIMO_SANITIZE) makes them shared libraries: every test binary links all of
# them, and instrumented, each copy would be about a hundred megabytes.
if(VIMO_SANITIZE)
  set(VIMO_LIBRARY_TYPE SHARED)
else()
  set(VIMO_LIBRARY_TYPE STATIC)
endif()

function(vimo_library name sources)
  cmake_parse_arguments(PKG "" "" "DEPS" ${ARGN})
  if(sources)
    add_library(${name} ${VIMO_LIBRARY_TYPE} ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${PKG_DEPS})
    if(VIMO_TEST_NETWORK)
      target_compile_definitions(${name} PUBLIC VIMO_TEST_NETWORK=1)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${PKG_DEPS})
    if(VIMO_TEST_NETWORK)
      target_compile_definitions(${name} INTERFACE VIMO_TEST_NETWORK=1)
    endif()
  endif()
endfunction()

function(vimo_package name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cc)
  vimo_library(${name} "${sources}" ${ARGN})
endfunction()

function(vimo_layer name)
  cmake_parse_arguments(LAYER "" "DIR" "" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${LAYER_DIR}/*.cc)
  vimo_library(${name} "${sources}" ${LAYER_UNPARSED_ARGUMENTS})
endfunction()

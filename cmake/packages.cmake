# vimo_package(NAME DEPS ...): the static library of the package in src/NAME, built from
# every source below that folder. A package without sources yet is an interface library,
# so that the ones that call it link the same way either way.
function(vimo_package name)
  cmake_parse_arguments(PKG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cc)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${PKG_DEPS})
    if(VIMO_TEST_NETWORK)
      target_compile_definitions(${name} PUBLIC VIMO_TEST_NETWORK=1)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${PKG_DEPS})
  endif()
endfunction()

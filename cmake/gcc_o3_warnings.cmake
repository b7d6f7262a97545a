# GCC 12 at -O3 (the Release build) warns inside libstdc++ on sound code in the files below:
# with std::string and std::vector inlined it follows paths that never run. Each file is
# quiet for that one warning only, and only under GCC.
#
# The files in vimo_gcc_o3_mended warned the same way until their code was changed. Both lists
# go to <build>/gcc_o3_check.txt, the sources that a Release tree compiles to check the two
# (ninja -t query gives their objects). A file that moves takes its line along: configure
# stops on a path that is gone.
set(vimo_gcc_o3_quiet
  # "n" + std::to_string(i): a literal before a string taken for an overlap
  bench/registry_bench.cc -Wno-restrict
  # a literal before std::to_string(h): the same
  src/blockchain/store/phone_ring.cc -Wno-restrict
  # "Z" + HexEncode(...): the same
  src/brova/network/tls_cert.cc -Wno-restrict
  # a fresh writer's first insert into its vector taken for a write past the end
  src/pellan/ssh_key.cc -Wno-stringop-overflow
  # "[" + address + "]:" + port: a literal before a string taken for an overlap
  src/service/net/udp_address.cc -Wno-restrict
  # dir = ".": a one-character literal assigned to a string taken for an overlap
  src/utils/child_process.cc -Wno-restrict
  # "-" + CoinText(...): a literal before a string taken for an overlap
  src/utils/coin_text.cc -Wno-restrict
  # "n" + std::to_string(i) and its like, as test data: the same
  tests/blockchain/ledger/paycheck_test.cc -Wno-restrict
  tests/brova/network/tls_test_peer.cc -Wno-restrict
  tests/kv/db_test.cc -Wno-restrict
  tests/service/sync/heard_fulls_test.cc -Wno-restrict
  tests/service/rows/ip_fcfs_test.cc -Wno-restrict
  tests/service/net/dispatch_test.cc -Wno-restrict
  tests/service/round/rival_tables_test.cc -Wno-restrict
  # the case table's strings taken as unset on the unwinding path of its construction
  tests/service/rows/row_admission_test.cc -Wno-maybe-uninitialized
)

# Mended instead: strings built by appending, a vector filled byte by byte or reserved before
# its insert; json.h's type names and network_test_util.h's command line warned where these
# files inline them.
set(vimo_gcc_o3_mended
  src/app/node_views.cc
  src/blockchain/registry/registry_walk.cc
  src/brova/app/toml_writer.cc
  src/pellan/persona.cc
  src/pellan/ssh_creds.cc
  src/service/net/envelope.cc
  tests/blockchain/rules/draws_test.cc
  tests/brova/network/router_test.cc
  tests/service/net/session_test.cc
  tests/service/sync/sync_server_test.cc
)

set(vimo_gcc_o3_check "")
foreach(file IN LISTS vimo_gcc_o3_mended)
  list(APPEND vimo_gcc_o3_check ${CMAKE_SOURCE_DIR}/${file})
endforeach()
while(vimo_gcc_o3_quiet)
  list(POP_FRONT vimo_gcc_o3_quiet file option)
  list(APPEND vimo_gcc_o3_check ${CMAKE_SOURCE_DIR}/${file})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/${file} APPEND PROPERTY COMPILE_OPTIONS ${option})
  endif()
endwhile()
foreach(path IN LISTS vimo_gcc_o3_check)
  if(NOT EXISTS ${path})
    file(RELATIVE_PATH file ${CMAKE_SOURCE_DIR} ${path})
    message(FATAL_ERROR "cmake/gcc_o3_warnings.cmake names ${file}, which is gone: "
                        "give its line the file's new path")
  endif()
endforeach()
list(JOIN vimo_gcc_o3_check "\n" vimo_gcc_o3_check)
file(WRITE ${CMAKE_BINARY_DIR}/gcc_o3_check.txt "${vimo_gcc_o3_check}\n")

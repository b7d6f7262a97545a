# The libFuzzer harnesses (fuzz/<name>.cc -> fuzz_<name>), built in a folder of their own:
#
#   CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DVIMO_FUZZ=ON -DVIMO_TESTS=OFF \
#     -DVIMO_BENCH=OFF && ninja -C build-fuzz vimo_fuzzers
#
# scripts/fuzz does exactly that and runs every harness on its corpus.
#
# The project's libraries get the fuzzer's coverage instrumentation and both sanitizers; only
# the harnesses link libFuzzer's main. UBSan aborts at the first report, so that undefined
# behaviour counts as a finding like a crash does.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VIMO_FUZZ needs clang (CXX=clang++-16): libFuzzer is clang's")
endif()

# libstdc++ 12 offers std::expected only when __cpp_concepts says 202002. Clang 16 has the
# conditionally trivial special members that <expected> relies on but still says 201907;
# clang 14 and 15 lack them, so no flag makes the project build there.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "VIMO_FUZZ needs clang 16 or newer for std::expected "
                      "(Debian: clang-16 libfuzzer-16-dev libclang-rt-16-dev)")
endif()
string(APPEND CMAKE_CXX_FLAGS " -U__cpp_concepts -D__cpp_concepts=202002L")
# Clang 16's __builtin_cpu_supports does not know "adx", which the choice of the mulx field
# multiplication asks; the portable code gives the same results (and the sanitizers do not
# see into inline assembly anyway).
string(APPEND CMAKE_CXX_FLAGS " -DBN256_PORTABLE=1")

set(VIMO_SANITIZERS address,undefined)
set(VIMO_SANITIZE_FLAGS -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
set(VIMO_COVERAGE_FLAGS
    -fsanitize-coverage-ignorelist=${CMAKE_SOURCE_DIR}/cmake/fuzz-coverage-ignore.txt)

get_property(vimo_targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
foreach(t ${vimo_targets})
  get_target_property(type ${t} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    target_compile_options(${t} PRIVATE -fsanitize=fuzzer-no-link,${VIMO_SANITIZERS}
                                        ${VIMO_SANITIZE_FLAGS} ${VIMO_COVERAGE_FLAGS})
    # Whatever links an instrumented library needs the sanitizer runtimes.
    target_link_options(${t} INTERFACE -fsanitize=${VIMO_SANITIZERS})
  elseif(type STREQUAL "EXECUTABLE")
    target_compile_options(${t} PRIVATE -fsanitize=${VIMO_SANITIZERS} ${VIMO_SANITIZE_FLAGS})
  endif()
endforeach()

# What each harness links: the lowest package that holds its decoder, so that a harness
# builds as soon as its own packages do.
set(vimo_fuzz_links_points utils)
set(vimo_fuzz_links_toml_files brova)
set(vimo_fuzz_links_envelope api)
set(vimo_fuzz_links_key_texts pellan)
set(vimo_fuzz_links_enc_file pellan)
set(vimo_fuzz_links_pasted_keys pellan)
set(vimo_fuzz_links_udp_chunks service_net)
set(vimo_fuzz_links_udp_envelope service_net)
set(vimo_fuzz_links_session_handshake service_net)
set(vimo_fuzz_links_session_messages service_net)
set(vimo_fuzz_links_view_texts app)
set(vimo_fuzz_links_seed_lists service)
set(vimo_fuzz_links_organizer_sig pellan)
set(vimo_fuzz_links_organizer_hello pellan)
set(vimo_fuzz_links_cell_block pellan)
set(vimo_fuzz_links_tx_envelope pellan)
set(vimo_fuzz_links_clockblock pellan)
set(vimo_fuzz_links_sync_server pellan)
set(vimo_fuzz_links_registration pellan)
set(vimo_fuzz_links_sync_client pellan)
set(vimo_fuzz_links_probe_split pellan)
set(vimo_fuzz_links_slash_evidence pellan)
set(vimo_fuzz_links_stun service_net)
set(vimo_fuzz_links_turn_verify pellan)
set(vimo_fuzz_links_turn_relay pellan)
set(vimo_fuzz_links_cloud_line service_peers)
set(vimo_fuzz_links_colq pellan)
set(vimo_fuzz_links_call pellan)
set(vimo_fuzz_links_regional_list pellan)
set(vimo_fuzz_links_whoami pellan)
set(vimo_fuzz_links_run_msg pellan)
set(vimo_fuzz_links_ochdr_table service_colq)
set(vimo_fuzz_links_ochdr pellan)
set(vimo_fuzz_links_occb pellan)
set(vimo_fuzz_links_refused pellan)
set(vimo_fuzz_links_direct_alarm pellan)
set(vimo_fuzz_links_kept_snapshot service_payload)
set(vimo_fuzz_links_kept_journal service_payload)
set(vimo_fuzz_links_aubi_records service_payload)
set(vimo_fuzz_links_evidence_lines service_payload)

add_custom_target(vimo_fuzzers)
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cc)
foreach(file ${fuzz_sources})
  get_filename_component(stem ${file} NAME_WE)
  set(target fuzz_${stem})
  add_executable(${target} ${file})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,${VIMO_SANITIZERS}
                                           ${VIMO_SANITIZE_FLAGS} ${VIMO_COVERAGE_FLAGS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,${VIMO_SANITIZERS})
  if(DEFINED vimo_fuzz_links_${stem})
    target_link_libraries(${target} PRIVATE ${vimo_fuzz_links_${stem}})
  else()
    target_link_libraries(${target} PRIVATE blockchain)
  endif()
  target_link_libraries(${target} PRIVATE vimo_network)
  # The record shapes they share with the codec tests: "testing/codec_records.h".
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # Seeds are made from the tests' fixtures too.
  target_compile_definitions(${target} PRIVATE VIMO_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
  add_dependencies(vimo_fuzzers ${target})
endforeach()

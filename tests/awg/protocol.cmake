# The protocol's pieces: primitives against published vectors, the replay
# window, the wire classification, the handshake and the cookies.
quarn_test(awg_protocol_test
  SOURCES crypto_test.cpp replay_test.cpp wire_test.cpp noise_test.cpp cookie_test.cpp
  DEPS quarn_awg)

# The libFuzzer target of the packet readers is built by its own script with
# Debian's clang (not the project's compiler) and runs for 60 s; without
# clang it reports a skip.
find_program(AWG_CLANGXX clang++-16)
if(AWG_CLANGXX)
  add_test(NAME awg_fuzz_60s
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run_fuzz.sh ${CMAKE_CURRENT_BINARY_DIR}/fuzz 60 $<TARGET_FILE:quarn_base>)
  set_tests_properties(awg_fuzz_60s PROPERTIES LABELS fuzz TIMEOUT 900)
endif()

quarn_benchmark(awg_crypto_bench SOURCES crypto_bench.cpp DEPS quarn_awg)

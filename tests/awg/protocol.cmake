# The protocol's pieces: primitives against published vectors, the replay
# window, the wire classification, the handshake and the cookies.
quarn_test(awg_protocol_test
  SOURCES crypto_test.cpp replay_test.cpp wire_test.cpp noise_test.cpp cookie_test.cpp
  DEPS quarn_awg)

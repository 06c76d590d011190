# Opening handshake: key numbers and challenge, request parsing, responses.
board_add_gtest(handshake_keys_test
  SOURCES handshake_keys_test.cpp
  LIBS bridge
  LABELS "bridge;threads")
board_add_gtest(handshake_request_test
  SOURCES handshake_request_test.cpp
  LIBS bridge
  LABELS "bridge;threads")

# The console protocol's pure parts, and its requests on the device (a fake
# kernel, and a pseudo-terminal).
board_add_gtest(console_protocol_test
  SOURCES console_protocol_test.cpp modem_lines_test.cpp
  LIBS bridge
  LABELS "bridge")

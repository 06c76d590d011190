# The relay's serial side, its program entry and its process tests.
board_add_gtest(ttyport_packet_test
  SOURCES ttyport_packet_test.cpp
  LIBS bridge
  LABELS "bridge;threads")

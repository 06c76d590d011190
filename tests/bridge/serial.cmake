# The relay's serial side, its program entry and its process tests.
board_add_gtest(ttyport_packet_test
  SOURCES ttyport_packet_test.cpp
  LIBS bridge
  LABELS "bridge;threads")
board_add_gtest(relay_process_test
  SOURCES relay_process_test.cpp
  LABELS "bridge;threads")
# The process tests start the relay they talk to.
add_dependencies(relay_process_test ttyrelay)

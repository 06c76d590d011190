# The relay's serial side, its program entry and its process tests.
board_add_gtest(ttyport_packet_test
  SOURCES ttyport_packet_test.cpp
  LIBS bridge
  LABELS "bridge;threads")
board_add_gtest(relay_process_test
  SOURCES relay_process_test.cpp
  LIBS auth
  LABELS "bridge;threads")
# The process tests start the relay they talk to.
add_dependencies(relay_process_test ttyrelay)

# A real WebSocket client against the relay.
add_test(NAME relay_ws_client_test
  COMMAND node ${CMAKE_SOURCE_DIR}/tests/node/relay_ws_client_test.mjs)
set_tests_properties(relay_ws_client_test PROPERTIES
  ENVIRONMENT "${BOARD_TEST_ENV}"
  LABELS "bridge;threads;node"
  TIMEOUT 120)

# A real client that pings on a timer (Python's websockets, Debian's package:
# the python3 on PATH may be a build without it).
add_test(NAME relay_websockets_ping_test
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/python/relay_websockets_ping_test.py)
set_tests_properties(relay_websockets_ping_test PROPERTIES
  ENVIRONMENT "${BOARD_TEST_ENV}"
  LABELS "bridge;threads;python"
  TIMEOUT 120)
board_add_gtest(utf8_test
  SOURCES utf8_test.cpp
  LIBS bridge
  LABELS bridge)

# A thousand clients at once, each receiving the whole stream.
board_add_gtest(relay_load_test
  SOURCES relay_load_test.cpp
  LABELS "bridge;threads")
add_dependencies(relay_load_test ttyrelay)

board_add_gtest(line_settings_test
  SOURCES line_settings_test.cpp
  LIBS bridge
  LABELS bridge)

# The line settings read back from the device, binary frames and packet ends,
# against Python's websockets.
add_test(NAME relay_line_test
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/python/relay_line_test.py)
set_tests_properties(relay_line_test PROPERTIES
  ENVIRONMENT "${BOARD_TEST_ENV}"
  LABELS "bridge;threads;python"
  TIMEOUT 240)

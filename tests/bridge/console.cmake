# The console protocol's pure parts, and its requests on the device (a fake
# kernel, and a pseudo-terminal).
board_add_gtest(console_protocol_test
  SOURCES console_protocol_test.cpp modem_lines_test.cpp
  LIBS bridge
  LABELS "bridge")

# The console protocol against a client written by others (Python's
# websockets, Debian's package: the python3 on PATH may be a build without it).
add_test(NAME console_protocol_python_test
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/python/console_protocol_test.py)
set_tests_properties(console_protocol_python_test PROPERTIES
  ENVIRONMENT "${BOARD_TEST_ENV}"
  LABELS "bridge;threads;python"
  TIMEOUT 120)

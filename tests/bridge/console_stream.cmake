# The console protocol's stream through the built relay: a late joiner's
# history and live bytes during a long stream, and the port's events as its
# device is unplugged and plugged in again.
board_add_gtest(console_stream_test
  SOURCES console_stream_test.cpp
  LABELS "bridge;threads")
# The tests start the relay they talk to.
add_dependencies(console_stream_test ttyrelay)

# The console's record of each client: its lines and the rate of its write
# lines (pure).
board_add_gtest(record_test
  SOURCES record_test.cpp
  LIBS bridge
  LABELS bridge)

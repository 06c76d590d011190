# The console's record of each client: its lines and the rate of its write
# lines (pure), and the record as the running relay prints it.
board_add_gtest(record_test
  SOURCES record_test.cpp
  LIBS bridge
  LABELS bridge)
board_add_gtest(record_process_test
  SOURCES record_process_test.cpp
  LIBS auth
  LABELS "bridge;threads")
# The process tests start the programs they read.
add_dependencies(record_process_test ttyrelay paneld)

# One writer at a time (--writers one): who holds the keyboard, pure; and the
# relay as a process with several console clients, and users whose line of
# the password file changes while they are connected.
board_add_gtest(writer_test
  SOURCES writer_test.cpp
  LIBS bridge
  LABELS bridge)
board_add_gtest(writers_test
  SOURCES writers_test.cpp
  LIBS auth
  LABELS "bridge;threads")
# The process tests start the relay they talk to.
add_dependencies(writers_test ttyrelay)

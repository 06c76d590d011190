# Tests of the relay's client records and list, service thread, and framing.
foreach(name frame_reader_test service_test)
  board_add_gtest(${name} SOURCES ${name}.cpp LIBS bridge LABELS bridge threads)
endforeach()

# Tests of the relay's client records and list, service thread, and framing.
foreach(name list_test service_test frame_reader_test frame_writer_test hybi00_test history_test
             threadcache_test)
  board_add_gtest(${name} SOURCES ${name}.cpp LIBS bridge LABELS bridge threads)
endforeach()

# Cross build for the board: 32-bit ARM Linux, hard-float ABI.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The armhf builds of the outside libraries, unpacked from Debian's packages
# into a folder of the project's own (scripts/armhf-libs.sh).
set(BOARD_ARMHF_LIBS ${CMAKE_CURRENT_LIST_DIR}/../build/armhf-libs/root)
if(NOT EXISTS ${BOARD_ARMHF_LIBS}/.complete)
  message(FATAL_ERROR "The armhf libraries are missing: run scripts/armhf-libs.sh (scripts/setup.sh --package runs it)")
endif()
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf ${BOARD_ARMHF_LIBS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The board's C library must use 64-bit time and file offsets: 2038 and large files.
add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)

# Tests (and the programs they start) run through the user-mode emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/arm-linux-gnueabihf)

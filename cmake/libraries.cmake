# The outside libraries of the programs, linked from their static archives
# so that the board's programs stay static: OpenSSL's libcrypto (HMAC,
# constant-time comparison, random bytes), the C library's crypt (password
# hashes) and Eclipse Paho's synchronous MQTT client. All come from Debian; a cross build finds the armhf
# archives where scripts/armhf-libs.sh unpacked them (see the toolchain file).
find_path(BOARD_OPENSSL_INCLUDE_DIR openssl/hmac.h REQUIRED)
find_library(BOARD_CRYPTO_LIBRARY NAMES libcrypto.a REQUIRED)
find_path(BOARD_CRYPT_INCLUDE_DIR crypt.h REQUIRED)
find_library(BOARD_CRYPT_LIBRARY NAMES libcrypt.a REQUIRED)

add_library(board_crypto INTERFACE)
target_include_directories(board_crypto SYSTEM INTERFACE ${BOARD_OPENSSL_INCLUDE_DIR} ${BOARD_CRYPT_INCLUDE_DIR})
# Debian keeps OpenSSL's configuration header in the multiarch folder, which a
# cross compiler does not search by itself.
if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS ${BOARD_OPENSSL_INCLUDE_DIR}/${CMAKE_LIBRARY_ARCHITECTURE}/openssl)
  target_include_directories(board_crypto SYSTEM INTERFACE ${BOARD_OPENSSL_INCLUDE_DIR}/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
find_package(Threads REQUIRED)
# The archives are imported targets, so that the linker meets each after
# those that need it (libssl and Paho's client before libcrypto).
add_library(board_libcrypto STATIC IMPORTED)
set_target_properties(board_libcrypto PROPERTIES
  IMPORTED_LOCATION ${BOARD_CRYPTO_LIBRARY}
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")
target_link_libraries(board_crypto INTERFACE board_libcrypto ${BOARD_CRYPT_LIBRARY})

# TLS (OpenSSL's libssl), unless the build leaves it out for a board with
# little flash.
if(BOARD_TLS)
  find_library(BOARD_SSL_LIBRARY NAMES libssl.a REQUIRED)
  add_library(board_libssl STATIC IMPORTED)
  set_target_properties(board_libssl PROPERTIES
    IMPORTED_LOCATION ${BOARD_SSL_LIBRARY}
    INTERFACE_LINK_LIBRARIES board_libcrypto)
  add_library(board_ssl INTERFACE)
  target_link_libraries(board_ssl INTERFACE board_libssl board_crypto)
endif()

# The MQTT client: Paho's synchronous library (the link's thread writes each
# publish itself; the library's one thread takes the acknowledgements), in
# its TLS build (through the same libssl) unless the build leaves TLS out.
find_path(BOARD_PAHO_INCLUDE_DIR MQTTClient.h REQUIRED)
if(BOARD_TLS)
  find_library(BOARD_PAHO_CLIENT_LIBRARY NAMES libpaho-mqtt3cs.a REQUIRED)
  set(board_paho_needs board_ssl)
else()
  find_library(BOARD_PAHO_CLIENT_LIBRARY NAMES libpaho-mqtt3c.a REQUIRED)
  set(board_paho_needs Threads::Threads)
  # Without OpenSSL the library brings a SHA-1 of its own under OpenSSL's
  # names, which the relay's libcrypto (sign-in) also defines: a copy of the
  # archive with the library's own renamed links beside it.
  set(board_paho_renamed ${CMAKE_BINARY_DIR}/paho/libpaho-mqtt3c-renamed.a)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/paho)
  execute_process(
    COMMAND ${CMAKE_OBJCOPY} --redefine-sym SHA1_Init=board_paho_SHA1_Init
            --redefine-sym SHA1_Update=board_paho_SHA1_Update
            --redefine-sym SHA1_Final=board_paho_SHA1_Final
            ${BOARD_PAHO_CLIENT_LIBRARY} ${board_paho_renamed}
    RESULT_VARIABLE board_paho_rename_failed)
  if(board_paho_rename_failed)
    message(FATAL_ERROR "could not make ${board_paho_renamed} from ${BOARD_PAHO_CLIENT_LIBRARY}")
  endif()
  set(BOARD_PAHO_CLIENT_LIBRARY ${board_paho_renamed})
endif()
add_library(board_mqtt STATIC IMPORTED)
set_target_properties(board_mqtt PROPERTIES
  IMPORTED_LOCATION ${BOARD_PAHO_CLIENT_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${BOARD_PAHO_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES "${board_paho_needs}")

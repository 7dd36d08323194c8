# Configuration rows with their typed records, access levels with their assignments and the
# online push, and the sealing of stored passwords: record families on the engine of
# families.cmake. Included from this directory's CMakeLists.txt.
find_package(OpenSSL REQUIRED)

target_sources(rurove_datastore_families PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/configuration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/accesslevel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret.cpp)
target_link_libraries(rurove_datastore_families PUBLIC rurove_sync rurove_dsn OpenSSL::Crypto)

rurove_test(datastore_secret_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secret_test.cpp
  DEPS rurove_datastore_families
  LABELS store)

foreach(family configuration accesslevel)
  rurove_test(datastore_${family}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${family}_test.cpp
    DEPS rurove_datastore_families rurove_datastore_update rurove_datastore_testing
    LABELS store)
endforeach()

# Contact fields with their labels, stored files, and the store as one side of a
# synchronisation (syncer::Data): record families on the engine of families.cmake. Included
# from this directory's CMakeLists.txt.
find_package(OpenSSL REQUIRED)

target_sources(rurove_datastore_families PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/field.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storedata.cpp)
target_link_libraries(rurove_datastore_families PUBLIC rurove_sync PRIVATE OpenSSL::Crypto)

foreach(family field file storedata)
  rurove_test(datastore_${family}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${family}_test.cpp
    DEPS rurove_datastore_families rurove_datastore_update rurove_datastore_testing
    LABELS store)
endforeach()

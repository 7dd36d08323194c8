# Users, entities, user photos and user accounts (with the canonical user name): record
# families on the engine of families.cmake. Included from this directory's CMakeLists.txt.
find_package(OpenSSL REQUIRED)

target_sources(rurove_datastore_families PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/entity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user.cpp
  ${CMAKE_CURRENT_LIST_DIR}/userphoto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/useraccount.cpp)
target_link_libraries(rurove_datastore_families PUBLIC rurove_normalize PRIVATE OpenSSL::Crypto)

foreach(family user useraccount)
  rurove_test(datastore_${family}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${family}_test.cpp
    DEPS rurove_datastore_families rurove_datastore_update rurove_datastore_testing
    LABELS store)
endforeach()

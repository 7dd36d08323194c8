# Profiles and security policies, the seed of a new store and the permission map: record
# families on the engine of families.cmake. Included from this directory's CMakeLists.txt.
target_sources(rurove_datastore_families PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/permission.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seed.cpp)

foreach(family policy permission seed)
  rurove_test(datastore_${family}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${family}_test.cpp
    DEPS rurove_datastore_families rurove_datastore rurove_datastore_update rurove_datastore_testing
    LABELS store)
endforeach()

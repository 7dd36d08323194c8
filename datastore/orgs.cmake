# User groups, company data with its catalogues, devices and device groups: record families
# on the engine of families.cmake. Included from this directory's CMakeLists.txt.
target_sources(rurove_datastore_families PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/usergroup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/company.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device.cpp)

foreach(family usergroup company device)
  rurove_test(datastore_${family}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${family}_test.cpp
    DEPS rurove_datastore_families rurove_datastore_update rurove_datastore_testing
    LABELS store)
endforeach()

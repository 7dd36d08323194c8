# Attendance logs, issues and issue comments: record families on the engine of
# families.cmake. Included from this directory's CMakeLists.txt.
target_sources(rurove_datastore_families PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logkey.cpp
  ${CMAKE_CURRENT_LIST_DIR}/issue.cpp)

foreach(family log issue)
  rurove_test(datastore_${family}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${family}_test.cpp
    DEPS rurove_datastore_families rurove_datastore_update rurove_datastore_testing
    LABELS store)
endforeach()

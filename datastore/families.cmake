# The query builder, the record-family engine and the record families on top of it.
# Included from this directory's CMakeLists.txt.
find_package(OpenSSL REQUIRED)

rurove_library(rurove_datastore_families
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/querybuilder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/family.cpp
    ${CMAKE_CURRENT_LIST_DIR}/workcode.cpp
  DEPS rurove_datastore_db rurove_model rurove_model_proto rurove_logger OpenSSL::Crypto)

rurove_test(datastore_querybuilder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/querybuilder_test.cpp
  DEPS rurove_datastore_families)

rurove_test(datastore_workcode_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/workcode_test.cpp
  DEPS rurove_datastore_families rurove_datastore_update rurove_datastore_testing
  LABELS store)

rurove_proto_library(rurove_datastore_family_testdata_proto
  ROOT ${CMAKE_SOURCE_DIR} PROTOS datastore/testdata/family_test.proto)

rurove_test(datastore_family_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/family_test.cpp
  DEPS rurove_datastore_families rurove_datastore_testing rurove_datastore_family_testdata_proto
  LABELS store)

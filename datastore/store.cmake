# The store object and its life cycle: open, schema update, seed, close and drop.
# Included from this directory's CMakeLists.txt.
rurove_library(rurove_datastore
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store.cpp
  DEPS rurove_datastore_db rurove_datastore_update rurove_datastore_families rurove_model_proto)

rurove_test(datastore_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp
  DEPS rurove_datastore rurove_datastore_testing
  LABELS store)

# The account-lock policy of the login, on the account and policy tables. Included from this
# directory's CMakeLists.txt.
target_sources(rurove_datastore_families PRIVATE ${CMAKE_CURRENT_LIST_DIR}/accountlock.cpp)

rurove_test(datastore_accountlock_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/accountlock_test.cpp
  DEPS rurove_datastore_families rurove_datastore rurove_datastore_update rurove_datastore_testing
  LABELS store)

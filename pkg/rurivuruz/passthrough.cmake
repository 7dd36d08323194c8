# The five biometric services offered again on the server's own API, with the card mirror.
# Included from this directory's CMakeLists.txt; the registration list (api/) links it.
rurove_library(rurove_passthrough
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/passthrough.cpp
  DEPS rurove_rurivuruz rurove_datastore rurove_datastore_families rurove_server rurivuruz_proto)
set_property(GLOBAL APPEND PROPERTY RUROVE_API_LIBS rurove_passthrough)

# End to end against the simulator on the fixed address (own network namespace), a real
# SQLite store and the server's dispatcher on a gRPC port.
rurove_test(rurivuruz_passthrough_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/passthrough_test.cpp ${CMAKE_CURRENT_LIST_DIR}/passthrough_rest_testing.cpp
  DEPS rurove_api rurove_passthrough rurove_datastore_testing rurove_test_fixtures
  NETNS)

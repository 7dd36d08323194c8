# The import of terminal logs into the store and the ERP file, with the `terminal log` loop over
# the store's devices.
target_sources(rurove_rurivuruz PRIVATE ${CMAKE_CURRENT_LIST_DIR}/import.cpp)
target_link_libraries(rurove_rurivuruz PUBLIC rurove_sap rurove_datastore rurove_logger)

# The conversion, and the real program's `terminal log` against the simulator on the fixed
# address, in a network namespace of its own.
rurove_test(rurivuruz_import_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_test.cpp
  DEPS rurove_rurivuruz rurove_test_fixtures rurove_datastore_update
  NETNS)
add_dependencies(rurivuruz_import_test rurove)
target_compile_definitions(rurivuruz_import_test PRIVATE RUROVE_BINARY="$<TARGET_FILE:rurove>")

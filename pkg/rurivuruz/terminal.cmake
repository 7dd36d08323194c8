# The one-shot operations on terminals and the credential writes, with the `terminal time`
# loop over the store's devices.
target_sources(rurove_rurivuruz PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/terminal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credentials.cpp)
target_link_libraries(rurove_rurivuruz PUBLIC rurove_datastore rurove_logger)

find_package(nlohmann_json REQUIRED)

# Against the simulator on the fixed address, each test program in a network namespace of its
# own; the terminal tests also run the real program's `terminal time`.
rurove_test(rurivuruz_terminal_test
  SOURCES terminal_test.cpp
  DEPS rurove_rurivuruz rurove_test_fixtures rurivuruz_sim_lib nlohmann_json::nlohmann_json
  NETNS)
add_dependencies(rurivuruz_terminal_test rurove)
target_compile_definitions(rurivuruz_terminal_test PRIVATE RUROVE_BINARY="$<TARGET_FILE:rurove>")

rurove_test(rurivuruz_credentials_test
  SOURCES credentials_test.cpp
  DEPS rurove_rurivuruz rurove_test_fixtures rurivuruz_sim_lib rurove_datastore_update nlohmann_json::nlohmann_json
  NETNS)

# The dispatcher, the call chain, bearer tokens, authorisation and the gRPC host (included by
# this directory's CMakeLists.txt into the library rurove_server).
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Boost 1.74 REQUIRED)

target_sources(rurove_server PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/dispatcher.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/chain.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/token.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/authz.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/grpc_host.cpp)
target_link_libraries(rurove_server
  PUBLIC rurove_logger rurove_status_name PkgConfig::GRPCPP protobuf::libprotobuf OpenSSL::Crypto
  PRIVATE nlohmann_json::nlohmann_json Boost::headers)

# The methods the tests call: one of each kind of rule, a throwing one, a code-returning one.
rurove_proto_library(rurove_server_testdata_proto GRPC
  ROOT ${CMAKE_SOURCE_DIR} PROTOS pkg/server/dispatcher_test.proto)

rurove_test(server_token_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/token_test.cpp
  DEPS rurove_server OpenSSL::Crypto)

# Over gRPC with real clients: an in-process channel, and Debian's python3-grpcio on a port.
rurove_test(server_dispatcher_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dispatcher_test.cpp
  DEPS rurove_server rurove_server_testdata_proto rurove_api rurove_test_fixtures_base nlohmann_json::nlohmann_json)

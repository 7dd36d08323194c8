# The biometric identity service's contract. The message model has no services, so only the
# eight API files get gRPC code; both halves are compiled once here and reached through
# rurivuruz_proto (the server's client and the simulator link it).
file(GLOB RURIVURUZ_MODEL_PROTOS CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/Rurivuruz/model/*.proto)
file(GLOB_RECURSE RURIVURUZ_API_PROTOS CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/Rurivuruz/api/*.proto)
rurove_proto_library(rurivuruz_model_proto PROTOS ${RURIVURUZ_MODEL_PROTOS} DEPS rurove_model_proto)
rurove_proto_library(rurivuruz_proto PROTOS ${RURIVURUZ_API_PROTOS} GRPC DEPS rurivuruz_model_proto)

rurove_test(rurivuruz_proto_test SOURCES rurivuruz_test.cpp DEPS rurivuruz_proto)

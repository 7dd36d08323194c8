# The product's own API services (Rurove/api/<family>/*.proto), with their gRPC code: one
# library for every family, so the descriptors of all of them register in one place.
file(GLOB_RECURSE API_PROTOS CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/Rurove/api/*.proto)
rurove_proto_library(rurove_api_proto PROTOS ${API_PROTOS} GRPC DEPS rurove_model_proto)

// The names of gRPC status codes as request logs and error texts spell them.
#pragma once

#include <string>

#include <grpcpp/support/status_code_enum.h>

namespace model {

// "OK", "Canceled", ..., "Unauthenticated"; "Code(N)" for a number outside the list.
std::string CodeName(grpc::StatusCode code);

}  // namespace model

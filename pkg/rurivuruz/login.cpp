#include "pkg/rurivuruz/login.h"

#include <google/protobuf/empty.pb.h>

#include <string>

#include "Rurivuruz/api/credentials/credentials.grpc.pb.h"

namespace rurivuruz {

Result<bool> GetLoginID(std::string_view code, std::string_view username, std::string_view password,
                        std::optional<std::chrono::system_clock::time_point> caller) {
  auto channel = Connect();
  if (!channel) return std::unexpected(channel.error());
  Rurivuruz::api::PasswordCheckCodeRequest request;
  request.set_code(std::string(code));
  request.set_username(std::string(username));
  request.set_password(std::string(password));
  google::protobuf::Empty reply;
  grpc::ClientContext context;
  SetDeadline(context, kCallDeadline, caller);
  const grpc::Status status =
      Rurivuruz::api::Credentials::NewStub(*channel)->PasswordCheckCode(&context, request, &reply);
  // The channel is this call's own and closes as it goes out of scope, on every path.
  if (status.ok()) return true;
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) return false;
  return std::unexpected(Error::FromStatus(status));
}

}  // namespace rurivuruz

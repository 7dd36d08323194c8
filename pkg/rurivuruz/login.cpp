/*
 * Checks a user name and password against the outside credentials service over the process's kept
 * connection, and can fetch the matching stored passwords in the same go. Both entry points first
 * obtain the channel, then make the check call; the second makes a further call on that channel
 * only after the password was accepted. Nothing is kept here between calls.
 */
#include "pkg/rurivuruz/login.h"

#include <google/protobuf/empty.pb.h>

#include <string>

#include "Rurivuruz/api/credentials/credentials.grpc.pb.h"
#include "Rurivuruz/api/passwords/passwords.grpc.pb.h"

namespace rurivuruz {
namespace {

// A refused password is a successful result holding false, so callers must test the Result before
// the bool inside it.
Result<bool> Check(const std::shared_ptr<grpc::Channel>& channel, std::string_view code, std::string_view username,
                   std::string_view password, std::optional<std::chrono::system_clock::time_point> caller) {
  Rurivuruz::api::PasswordCheckCodeRequest request;
  request.set_code(std::string(code));
  request.set_username(std::string(username));
  request.set_password(std::string(password));
  google::protobuf::Empty reply;
  grpc::ClientContext context;
  SetDeadline(context, kLoginDeadline, caller);
  const grpc::Status status =
      Rurivuruz::api::Credentials::NewStub(channel)->PasswordCheckCode(&context, request, &reply);
  if (status.ok()) return true;
  // Only this status counts as a refusal; a timeout or an unreachable service falls through to the
  // error below and is not mistaken for a wrong password.
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) return false;
  return std::unexpected(Error::FromStatus(status));
}

// The process's kept connection, pinged: a login dials no connection of its own (a TLS handshake
// and its threads each time). The caller's hold on outside waits goes with the channel.
Result<std::shared_ptr<grpc::Channel>> Channel(std::optional<std::chrono::system_clock::time_point> caller) {
  return New("", "")->GetConnection(caller);
}

}  // namespace

Result<bool> GetLoginID(std::string_view code, std::string_view username, std::string_view password,
                        std::optional<std::chrono::system_clock::time_point> caller) {
  auto channel = Channel(caller);
  if (!channel) return std::unexpected(channel.error());
  return Check(*channel, code, username, password, caller);
}

Result<std::optional<std::vector<Rurivuruz::model::Password>>> CheckLogin(
    std::string_view code, std::string_view username, std::string_view password,
    std::optional<std::chrono::system_clock::time_point> caller) {
  auto channel = Channel(caller);
  if (!channel) return std::unexpected(channel.error());
  auto checked = Check(*channel, code, username, password, caller);
  if (!checked) return std::unexpected(checked.error());
  // This is a success holding an empty optional, distinct both from an error and from an accepted
  // login whose list is empty.
  if (!*checked) return std::nullopt;
  Rurivuruz::api::GetPasswordsRequest request;
  request.set_code(std::string(code));
  Rurivuruz::api::GetPasswordsResponse reply;
  grpc::ClientContext context;
  // A gRPC client context serves one call, so the second call needs its own. The caller's time
  // point is absolute and therefore bounds both calls together.
  SetDeadline(context, kLoginDeadline, caller);
  const grpc::Status status = Rurivuruz::api::Passwords::NewStub(*channel)->GetPasswords(&context, request, &reply);
  std::vector<Rurivuruz::model::Password> out;
  // Gone since it was checked: nothing of it is left to act.
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) return out;
  if (!status.ok()) return std::unexpected(Error::FromStatus(status));
  // The comparison is exact and ignores the domain: for "anna", entries under two domains are both
  // kept, while "Anna" is dropped.
  for (auto& p : *reply.mutable_data())
    if (p.username() == username) out.push_back(std::move(p));
  return out;
}

}  // namespace rurivuruz

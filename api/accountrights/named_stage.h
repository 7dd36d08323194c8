// The named stage: the device, the second right and the people a request names, judged before
// its handler, the people held through it for a write.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "api/record/device.h"

namespace server {
struct Call;
struct AuthzRule;
}  // namespace server
namespace datastore {
class Store;
}
namespace google::protobuf {
class Message;
}

namespace api::accountrights {

// The people that the request fields `fields` name (server::AuthzRule::person), in request
// order; nullopt for a text that is no person's id. An empty text inside a single nested message
// and a number 0 name nobody and are left out. Throws std::logic_error for a path that is not
// the request's.
std::vector<std::optional<std::uint32_t>> PeopleNamed(std::string_view fields,
                                                      const google::protobuf::Message& request);

// The named stage (server::Dispatcher::SetNamedStage) over `store`, for a method whose rule names the
// device or the person it reaches. It judges in this order: the device (AuthzRule::device),
// which must be stored and lie within the caller's device groups (NOT_FOUND kDeviceNotFound
// otherwise) and which the handler then finds under model::ContextKey::kDevice; the second
// right (AuthzRule::second_key, PERMISSION_DENIED without it); the person. A write holds every
// person the request names, all at once (datastore::PersonHolds; DEADLINE_EXCEEDED
// datastore::kPersonBusy past the call's deadline), from before the check through `handler`,
// which finds them in server::Call::held; a handler that stores at an outside service lets them
// go before its call (server::Call::let_go) and holds them again for its store write
// (KeepWritten). A method judged by the rule (server::Judged::ByRule) then needs each person to
// exist within the caller's groups (NOT_FOUND kPersonNotFound otherwise) and its login to give
// nothing the caller lacks (CheckPerson); one judged by its hooks is theirs to judge. Without a
// store or a caller the handler answers alone.
[[nodiscard]] grpc::Status RunNamedStage(datastore::Store* store, server::Call& call, const server::AuthzRule& rule,
                                         const google::protobuf::Message& request,
                                         const std::function<grpc::Status()>& handler);

// The device a request field names (server::AuthzRule::device), and the NOT_FOUND text of one
// not stored or outside the caller's device groups: the record frame's, which judges a stored
// record's device alike.
using record::DeviceNamed;
using record::kDeviceNotFound;
using record::NamedDevice;

// The NOT_FOUND text of a person outside the caller's groups, or of none.
inline constexpr std::string_view kPersonNotFound = "User not found";

}  // namespace api::accountrights

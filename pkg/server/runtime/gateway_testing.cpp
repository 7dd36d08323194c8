/*
 * Provides three small services and the dispatcher that runs them, for driving the gateway without
 * real business logic. Handlers mostly copy the request, or facts about the call, into the reply,
 * while a few chosen inputs produce errors. NewTestDispatcher completes the options first, since
 * the dispatcher takes them by move, then hands over each service and lets it register its
 * methods. TestMounts supplies the matching mounts for NewGateway.
 */
#include "pkg/server/runtime/gateway_testing.h"

#include <google/protobuf/empty.pb.h>

#include "pkg/server/dispatcher.h"

#include "pkg/server/runtime/gateway_test.pb.h"

namespace runtime {

namespace {

namespace gt = gatewaytest;
using google::protobuf::Empty;

// Flattens the call into text a test can compare: a pair "a" and "b" becomes "a=b", with one entry
// per pair, so repeated keys stay visible. For the deadline it records only whether one is set,
// not its time.
void fillSeen(const server::Call& call, gt::Seen& seen) {
  for (const auto& [key, value] : call.metadata) seen.add_metadata(key + "=" + value);
  seen.set_peer(call.peer);
  seen.set_has_deadline(call.deadline.has_value());
}

class Things {
 public:
  void Register(server::Dispatcher& d) {
    // The method names below must match the proto, because FindMethodByName returns null for a
    // name the service does not have.
    const auto& svc = server::ServiceOf("gatewaytest.Things");
    d.Unary<gt::ListThingsRequest, gt::ListThingsResponse>(svc.FindMethodByName("ListThings"), &Things::List, this);
    d.Unary<gt::ThingRequest, gt::Thing>(svc.FindMethodByName("GetThing"), &Things::Get, this);
    d.Unary<gt::SetThingRequest, gt::Thing>(svc.FindMethodByName("SetThing"), &Things::Set, this);
    d.Unary<gt::UpdateThingRequest, gt::UpdateThingRequest>(svc.FindMethodByName("UpdateThing"), &Things::Update, this);
    d.Unary<gt::ThingRequest, Empty>(svc.FindMethodByName("DeleteThing"), &Things::Delete, this);
    // DropFinger and GetFinger share one handler, so the reply alone does not show which of the
    // two was called.
    d.Unary<gt::FingerRequest, gt::FingerRequest>(svc.FindMethodByName("DropFinger"), &Things::Finger, this);
    d.Unary<gt::FingerRequest, gt::FingerRequest>(svc.FindMethodByName("GetFinger"), &Things::Finger, this);
    d.Unary<gt::CommandRequest, gt::CommandRequest>(svc.FindMethodByName("Command"), &Things::Command, this);
    d.Unary<gt::NoteRequest, gt::NoteRequest>(svc.FindMethodByName("SetNote"), &Things::Note, this);
    d.Unary<Empty, gt::Seen>(svc.FindMethodByName("Echo"), &Things::Echo, this);
    d.Unary<gt::FailRequest, gt::FailReply>(svc.FindMethodByName("Fail"), &Things::Fail, this);
  }

  // Returns OK without looking at the call. Login has the same method, and Guarded has none.
  grpc::Status AuthFuncOverride(server::Call&, std::string_view) { return grpc::Status::OK; }

  // Makes up `limit` records numbered from start + 1: start 10 and limit 3 give ids 11, 12 and 13.
  // A limit of 0 gives an empty list, but `seen` still carries the request back.
  grpc::Status List(server::Call&, const gt::ListThingsRequest& req, gt::ListThingsResponse& reply) {
    reply.set_total(static_cast<int>(req.limit()));
    for (uint32_t i = 0; i < req.limit(); ++i) {
      gt::Thing* t = reply.add_data();
      const uint32_t id = req.start() + i + 1;
      t->set_id(id);
      t->set_code("T" + std::to_string(id));
      t->set_name_first("Name " + std::to_string(id));
      t->set_finger(gt::THUMB);
      t->mutable_inner()->set_note("note " + std::to_string(id));
      // The level cycles through 0 to 6: id 13 gives 6 and id 14 gives 0.
      t->mutable_inner()->set_level(static_cast<int>(id % 7));
    }
    *reply.mutable_seen() = req;
    return grpc::Status::OK;
  }
  grpc::Status Get(server::Call&, const gt::ThingRequest& req, gt::Thing& reply) {
    // The id 404 is the one that fails; NOT_FOUND reaches an HTTP client as status 404. Any other
    // id comes back with no other field set.
    if (req.id() == 404) return grpc::Status(grpc::StatusCode::NOT_FOUND, "Thing not found");
    reply.set_id(req.id());
    return grpc::Status::OK;
  }
  grpc::Status Set(server::Call&, const gt::SetThingRequest& req, gt::Thing& reply) {
    // Tells an absent record from one that is present with default fields: the first fails with
    // INTERNAL, HTTP 500, and the second is echoed.
    if (!req.has_data()) return grpc::Status(grpc::StatusCode::INTERNAL, "no record");
    reply = req.data();
    return grpc::Status::OK;
  }
  grpc::Status Update(server::Call&, const gt::UpdateThingRequest& req, gt::UpdateThingRequest& reply) {
    if (!req.has_data()) return grpc::Status(grpc::StatusCode::INTERNAL, "no record");
    // Returns the whole request, not just its record as Set does, so values that came from outside
    // the record show too.
    reply = req;
    return grpc::Status::OK;
  }
  // The id is not read, so every delete succeeds, even for the id that Get refuses.
  grpc::Status Delete(server::Call&, const gt::ThingRequest&, Empty&) { return grpc::Status::OK; }
  grpc::Status Finger(server::Call&, const gt::FingerRequest& req, gt::FingerRequest& reply) {
    reply = req;
    return grpc::Status::OK;
  }
  grpc::Status Command(server::Call&, const gt::CommandRequest& req, gt::CommandRequest& reply) {
    reply = req;
    return grpc::Status::OK;
  }
  grpc::Status Note(server::Call&, const gt::NoteRequest& req, gt::NoteRequest& reply) {
    reply = req;
    return grpc::Status::OK;
  }
  grpc::Status Echo(server::Call& call, const Empty&, gt::Seen& reply) {
    fillSeen(call, reply);
    return grpc::Status::OK;
  }
  grpc::Status Fail(server::Call&, const gt::FailRequest& req, gt::FailReply& reply) {
    // A nonzero code becomes the status as it is: 5 is NOT_FOUND, which the mux turns into HTTP
    // 404. A number outside the gRPC codes ends as HTTP 500.
    if (req.code() != 0) return grpc::Status(static_cast<grpc::StatusCode>(req.code()), req.message());
    // The mux compares its limit with the encoded message, which is a few bytes longer than the
    // payload for the field's tag and length. A reply_bytes equal to the limit is therefore
    // already too large.
    reply.set_payload(std::string(req.reply_bytes(), 'x'));
    return grpc::Status::OK;
  }
};

// Both methods stand under NeedsToken in kRules, unlike those of the other two services.
class Guarded {
 public:
  void Register(server::Dispatcher& d) {
    const auto& svc = server::ServiceOf("gatewaytest.Guarded");
    d.Unary<Empty, gt::Seen>(svc.FindMethodByName("Secret"), &Guarded::Secret, this);
    d.Unary<gt::Thing, gt::Thing>(svc.FindMethodByName("Keep"), &Guarded::Keep, this);
  }
  grpc::Status Keep(server::Call&, const gt::Thing& req, gt::Thing& reply) {
    reply = req;
    return grpc::Status::OK;
  }
  grpc::Status Secret(server::Call& call, const Empty&, gt::Seen& reply) {
    fillSeen(call, reply);
    // The user entry comes after the metadata entries, and only when the call's values hold a
    // string under this key.
    if (const auto* user = call.values.Get<std::string>(model::kContextKeyUserId)) reply.add_metadata("user=" + *user);
    return grpc::Status::OK;
  }
};

class Login {
 public:
  void Register(server::Dispatcher& d) {
    const auto& svc = server::ServiceOf("gatewaytest.Login");
    d.Unary<gt::TokenRequest, gt::TokenReply>(svc.FindMethodByName("Token"), &Login::Token, this);
  }
  grpc::Status AuthFuncOverride(server::Call&, std::string_view) { return grpc::Status::OK; }
  grpc::Status Token(server::Call&, const gt::TokenRequest& req, gt::TokenReply& reply) {
    // This one username plays the failed login and gives HTTP 403; any other is accepted whatever
    // the password.
    if (req.username() == "refused") return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "wrong password");
    // The reply is built from the form's fields, so "ann" and "pw" give "ann:pw", which shows that
    // both were decoded.
    reply.set_access_token(req.username() + ":" + req.password());
    reply.set_token_type(req.grant_type());
    return grpc::Status::OK;
  }
};

}  // namespace

std::shared_ptr<server::Dispatcher> NewTestDispatcher(server::PermissionMapFn permissions,
                                                      std::vector<server::AuthzRule> rules,
                                                      const std::function<void(server::Dispatcher&)>& more) {
  // Holds one entry for each method the three services register. The array is static and shared by
  // all calls, so it is copied into the options, never moved.
  static const server::AuthzRule kRules[] = {
      server::NeedsNothing("/gatewaytest.Things/ListThings"),  server::NeedsNothing("/gatewaytest.Things/GetThing"),
      server::NeedsNothing("/gatewaytest.Things/SetThing"),    server::NeedsNothing("/gatewaytest.Things/UpdateThing"),
      server::NeedsNothing("/gatewaytest.Things/DeleteThing"), server::NeedsNothing("/gatewaytest.Things/DropFinger"),
      server::NeedsNothing("/gatewaytest.Things/GetFinger"),   server::NeedsNothing("/gatewaytest.Things/Command"),
      server::NeedsNothing("/gatewaytest.Things/SetNote"),     server::NeedsNothing("/gatewaytest.Things/Echo"),
      server::NeedsNothing("/gatewaytest.Things/Fail"),        server::NeedsToken("/gatewaytest.Guarded/Secret"),
      server::NeedsToken("/gatewaytest.Guarded/Keep"),         server::NeedsNothing("/gatewaytest.Login/Token"),
  };
  server::Dispatcher::Options o;
  o.token_key = std::string(kTestTokenKey);
  o.rules = std::move(rules);
  // The caller's rules stay in front of the built-in ones.
  o.rules.insert(o.rules.end(), std::begin(kRules), std::end(kRules));
  // The default answers every caller with an empty map rather than a CallerError: the caller is
  // known but has no entries.
  o.permissions = permissions
                      ? std::move(permissions)
                      : [](std::uint32_t, std::int64_t) -> std::expected<model::PermissionMap, server::CallerError> {
    return model::PermissionMap{};
  };
  auto dispatcher = std::make_shared<server::Dispatcher>(std::move(o));
  // The handlers are bound to the service's `this`, so the object has to live as long as the
  // dispatcher can call it; Keep takes it over and returns it for Register.
  dispatcher->Keep(std::make_unique<Things>()).Register(*dispatcher);
  dispatcher->Keep(std::make_unique<Guarded>()).Register(*dispatcher);
  dispatcher->Keep(std::make_unique<Login>()).Register(*dispatcher);
  // Calling an empty std::function throws, hence the test.
  if (more) more(*dispatcher);
  return dispatcher;
}

// Things and Guarded are not named, so they get routes only with the REST option. `offered` is
// empty too, so without a callable dispatcher no routes exist at all.
Mounts TestMounts() {
  Mounts m;
  m.login = "gatewaytest.Login";
  return m;
}

}  // namespace runtime

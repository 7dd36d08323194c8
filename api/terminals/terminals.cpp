#include "api/terminals/terminals.h"

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Rurivuruz/model/fingerprint.pb.h"
#include "Rurove/api/terminals/terminals.pb.h"
#include "Rurove/model/device.pb.h"
#include "Rurove/model/empty.pb.h"
#include "Rurove/model/workcode.pb.h"
#include "api/accountrights/accountrights.h"
#include "api/accountrights/judge.h"
#include "api/accountrights/keep_written.h"
#include "api/record/record.h"
#include "datastore/device.h"
#include "datastore/pages.h"
#include "datastore/permission.h"
#include "datastore/personhold.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"
#include "datastore/workcode.h"
#include "model/context.h"
#include "pkg/config/logger.h"
#include "pkg/rurivuruz/credentials.h"
#include "pkg/rurivuruz/terminal.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/status.h"

namespace api::terminals {
namespace {

namespace rm = Rurove::model;
namespace rt = ::terminals;
using record::FromStore;
using record::NotFound;
using server::Internal;

constexpr std::string_view kUserNotFound = "User not found";
// What the store answers for a user group code that no group has: a paired group outside the
// caller's scope answers the same, so that the answer does not tell it exists.
constexpr std::string_view kNoUserGroup = "cannot get identity group row: ";

[[nodiscard]] grpc::Status FromBridge(const rurivuruz::Error& error) { return Internal(error.text()); }

rm::Filter Equal(std::string property, std::string value, std::string condition = {}) {
  rm::Filter f;
  f.set_property(std::move(property));
  f.set_operator_("=");
  f.set_value(std::move(value));
  f.set_condition(std::move(condition));
  return f;
}

class Terminals {
 public:
  Terminals(std::shared_ptr<datastore::Store> store, std::shared_ptr<Pushes> pushes)
      : store_(std::move(store)), pushes_(std::move(pushes)) {}

  [[nodiscard]] grpc::Status IsAlive(server::Call& call, const rt::IsAliveRuroveRequest&, rm::Empty&) {
    return Walk(call, &rurivuruz::IsAlive);
  }

  [[nodiscard]] grpc::Status SetTime(server::Call& call, const rt::SetTimeRuroveRequest&, rm::Empty&) {
    return Walk(call, &rurivuruz::SetTime);
  }

  [[nodiscard]] grpc::Status Capture(server::Call& call, const rt::CaptureRuroveRequest& request, rm::Empty&) {
    const rm::Device* device = nullptr;
    if (auto s = CredentialTarget(call, request.user_id(), device); !s.ok()) return s;
    if (grpc::Status s = LetGo(call); !s.ok()) return s;
    const std::uint32_t person = request.user_id();
    auto write = accountrights::CredentialWrite::Begin(
        *store_, {&person, 1}, call.deadline, call.caller ? std::optional(call.caller->user_id) : std::nullopt);
    if (!write) return write.error();
    auto captured = rurivuruz::Capture(*device);
    if (!captured) return FromBridge(captured.error());
    if (!*captured) return Internal("the terminal read no fingerprint");
    Rurivuruz::model::Fingerprint& fingerprint = **captured;
    Rurivuruz::model::Finger finger = Rurivuruz::model::UNKNOWN_Finger;
    if (!Rurivuruz::model::Finger_Parse(request.finger(), &finger)) finger = Rurivuruz::model::UNKNOWN_Finger;
    fingerprint.set_finger(finger);
    fingerprint.set_duress(request.duress());
    // From here the service may store it, whatever it answers.
    write->KeepUnsettled();
    if (auto stored = rurivuruz::SetFingerprint(std::to_string(request.user_id()), fingerprint); !stored)
      return FromBridge(stored.error());
    return NoteWriter(call, fingerprint, person, *write);
  }

  [[nodiscard]] grpc::Status CaptureCard(server::Call& call, const rt::CaptureCardRuroveRequest& request, rm::Empty&) {
    const rm::Device* device = nullptr;
    if (auto s = CredentialTarget(call, request.user_id(), device); !s.ok()) return s;
    if (grpc::Status s = LetGo(call); !s.ok()) return s;
    const std::uint32_t person = request.user_id();
    auto write = accountrights::CredentialWrite::Begin(
        *store_, {&person, 1}, call.deadline, call.caller ? std::optional(call.caller->user_id) : std::nullopt);
    if (!write) return write.error();
    auto captured = rurivuruz::CaptureCard(*device);
    if (!captured) return FromBridge(captured.error());
    if (!*captured) return Internal("the terminal read no card");
    Rurivuruz::model::Tag& tag = **captured;
    tag.set_duress(request.duress());
    write->KeepUnsettled();
    if (auto stored = rurivuruz::SetTag(store_.get(), std::to_string(request.user_id()), tag); !stored)
      return FromBridge(stored.error());
    return NoteWriter(call, tag, person, *write);
  }

  [[nodiscard]] grpc::Status SetWorkcodes(server::Call& call, const rt::SetWorkcodesRuroveRequest&, rm::Empty&) {
    const rm::Device* device = nullptr;
    if (auto s = Judged(call, device, false); !s.ok()) return s;
    std::vector<rm::Workcode> workcodes;
    datastore::Executor& db = store_->db();
    auto read = datastore::ForEachPage<rm::Workcode>(
        [&](const rm::Query& q) {
          return datastore::List<Rurove::model::Workcode>(db, datastore::WorkcodeFamily(), q);
        },
        {}, "workcode.id", Page(),
        [&](const rm::Workcode& w) {
          workcodes.push_back(w);
          return true;
        });
    if (!read) return FromStore(read.error());
    if (auto sent = rurivuruz::SetWorkcodes(*device, workcodes); !sent) return FromBridge(sent.error());
    return grpc::Status::OK;
  }

  [[nodiscard]] grpc::Status SetUser(server::Call& call, const rt::SetUserRuroveRequest& request, rm::Empty&) {
    const rm::Device* named = nullptr;
    if (auto s = Judged(call, named, true); !s.ok()) return s;
    const rm::Device device = named != nullptr ? *named : rm::Device();
    datastore::Executor& db = store_->db();
    const datastore::PermissionMap& permissions = call.caller->permissions;
    // A virtual terminal is no terminal of its own: the person goes to every terminal.
    const bool every = named == nullptr || device.driver() == rm::DRIVER_VIRTUAL_TERMINAL;
    if (request.user_id() == 0) return GroupPush(call, device);

    // What goes to the terminal is what the person logs in with there: the named stage has held
    // the person and judged it within the caller's groups and rights (the rule's `person`).
    auto person = datastore::GetUser(db, request.user_id());
    if (!person) return FromStore(person.error(), kUserNotFound);

    if (!every) {
      auto account = datastore::FindUserAccount(db, person->id());
      if (!account) return FromStore(account.error());
      if (auto sent = rurivuruz::SetUser(device, *person, *account ? &**account : nullptr,
                                         accountrights::EnrolmentJudge(db), call.deadline);
          !sent)
        return FromBridge(sent.error());
      return grpc::Status::OK;
    }
    auto scope = datastore::DeviceScope(db, permissions);
    if (!scope) return FromStore(scope.error());
    if (!pushes_->Submit({.store = store_, .person = std::move(*person), .devices = std::move(*scope)}))
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "too many terminal pushes are waiting; try again when they are done");
    return grpc::Status::OK;
  }

 private:
  std::uint32_t Page() const { return pushes_->limits().page; }

  // The store and the caller every command needs.
  [[nodiscard]] grpc::Status Ready(const server::Call& call) const {
    if (!store_) return Internal(std::string(datastore::kNotInstantiated));
    if (auto missing = record::NoCaller(call)) return *missing;
    return grpc::Status::OK;
  }

  // The named stage's judgement of the device the command names (the rule's `device`), in
  // `device`; null when the request names every device (`every`). The store and the caller first.
  [[nodiscard]] grpc::Status Judged(const server::Call& call, const rm::Device*& device, bool every) const {
    if (auto s = Ready(call); !s.ok()) return s;
    if (!call.named_judged) return Internal(std::string(server::kNamedNotJudged));
    device = call.values.Get<rm::Device>(model::ContextKey::kDevice);
    if (device == nullptr && !every) return Internal(std::string(server::kNamedNotJudged));
    return grpc::Status::OK;
  }

  // The terminal and the biometric service take their time, and other writers of the person do
  // not wait for them: the caller is judged again when its store write holds it (NoteWriter).
  // An earlier credential write of the person ends first.
  [[nodiscard]] static grpc::Status LetGo(server::Call& call) {
    if (call.let_go && !call.let_go())
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy));
    return grpc::Status::OK;
  }

  // The caller stored the captured credential: it acts only as the caller covered the person,
  // judged again in the store's order against a rise in another process (KeepWritten). A card or
  // fingerprint the person held before the capture keeps its note.
  [[nodiscard]] grpc::Status NoteWriter(const server::Call& call, const google::protobuf::Message& credential,
                                        std::uint32_t person, accountrights::CredentialWrite& write) const {
    return accountrights::KeepWritten(call, *store_, &credential, person, {&person, 1}, false, write);
  }

  // The device of a capture, for a person whose credential it becomes: the named stage has judged
  // the device, the caller's right to change people, and the person, held, within the caller's
  // groups and rights (its credentials are its login's; the rule's `person`).
  [[nodiscard]] grpc::Status CredentialTarget(const server::Call& call, std::uint32_t user_id,
                                              const rm::Device*& device) const {
    if (auto s = Judged(call, device, false); !s.ok()) return s;
    if (user_id == 0) return NotFound(kUserNotFound);
    return grpc::Status::OK;
  }

  // IsAlive and SetTime: the named device or every device within the caller's scope, IP
  // devices only, stopping at the first failure.
  [[nodiscard]] grpc::Status Walk(const server::Call& call, rurivuruz::Status (*operation)(const rm::Device&)) const {
    const rm::Device* named = nullptr;
    if (auto s = Judged(call, named, true); !s.ok()) return s;
    if (named != nullptr) {
      if (named->connection() != rm::CONNECTION_IP) return grpc::Status::OK;
      if (auto done = operation(*named); !done) return FromBridge(done.error());
      return grpc::Status::OK;
    }
    datastore::Executor& db = store_->db();
    auto scope = datastore::DeviceScope(db, call.caller->permissions);
    if (!scope) return FromStore(scope.error());
    rm::Query query;
    *query.add_filters() = Equal("device.connection", std::to_string(static_cast<int>(rm::CONNECTION_IP)));
    grpc::Status failed = grpc::Status::OK;
    auto walked = datastore::ForEachPage<rm::Device>(
        [&](const rm::Query& q) { return datastore::GetDevices(db, q, *scope); }, query, "device.id", Page(),
        [&](const rm::Device& device) {
          if (auto done = operation(device); !done) failed = FromBridge(done.error());
          return failed.ok();
        });
    if (!walked) return FromStore(walked.error());
    return failed;
  }

  // SetUser without a person: the persons of the user group paired with the device's group
  // and of its direct children, within the caller's groups and rights, with their own accounts
  // and the credentials their writers cover.
  [[nodiscard]] grpc::Status GroupPush(const server::Call& call, const rm::Device& device) const {
    if (device.group_id() == 0 || device.group().code().empty())
      return Internal("device " + std::to_string(device.id()) + " has no device group to pair with a user group");
    datastore::Executor& db = store_->db();
    const datastore::PermissionMap& permissions = call.caller->permissions;
    auto group = datastore::GetUserGroupIDByCode(db, device.group().code());
    if (!group) return FromStore(group.error());
    auto visible = datastore::GroupVisible(db, permissions, *group);
    if (!visible) return FromStore(visible.error());
    if (!*visible) return Internal(std::string(kNoUserGroup) + std::string(datastore::kNoRowsText));

    rm::Query members;
    *members.add_filters() = Equal("identity_group.id", std::to_string(*group), "OR");
    *members.add_filters() = Equal("identity_group.pid", std::to_string(*group), "OR");
    const datastore::Scope scope = datastore::GroupScope(permissions);
    std::vector<rm::User> persons;
    auto listed = datastore::ForEachPage<rm::User>(
        [&](const rm::Query& q) { return datastore::GetUsers(db, q, scope); }, members, "entity.id", Page(),
        [&](const rm::User& u) {
          persons.push_back(u);
          return true;
        });
    if (!listed) return FromStore(listed.error());
    // The accounts of exactly these persons, however many accounts there are.
    std::vector<rm::UserAccount> accounts;
    auto read = datastore::ForEachPage<rm::UserAccount>(
        [&](const rm::Query& q) {
          return datastore::List<Rurove::model::UserAccount>(db, datastore::UserAccountFamily(), q, scope);
        },
        members, "identity_account.id", Page(),
        [&](const rm::UserAccount& a) {
          accounts.push_back(a);
          return true;
        });
    if (!read) return FromStore(read.error());
    // Each person as a SetUser of it would judge it, its account read: a login that carries more
    // than the caller stays off the terminal.
    auto caller = accountrights::CallerRights(db, *call.caller);
    if (!caller) return FromStore(caller.error());
    grpc::Status failed = grpc::Status::OK;
    std::erase_if(persons, [&](const rm::User& person) {
      const grpc::Status judged = accountrights::CheckPerson(db, *caller, person.id());
      if (judged.ok()) return false;
      if (judged.error_code() != grpc::StatusCode::PERMISSION_DENIED)
        failed = judged;
      else
        config::log.Warn("not sent to the terminal of ", rurivuruz::DeviceName(device), ": user ", person.id(), " \"",
                         person.code(), "\", whose login carries more than the caller");
      return true;
    });
    if (!failed.ok()) return failed;
    if (auto sent = rurivuruz::SetUsers(device, persons, accounts, accountrights::EnrolmentJudge(db)); !sent)
      return FromBridge(sent.error());
    return grpc::Status::OK;
  }

  std::shared_ptr<datastore::Store> store_;
  std::shared_ptr<Pushes> pushes_;
};

}  // namespace

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store, std::shared_ptr<Pushes> pushes) {
  if (!pushes) pushes = std::make_shared<Pushes>();
  auto& service = dispatcher.Keep(std::make_unique<Terminals>(std::move(store), std::move(pushes)));
  const auto& svc = server::ServiceOf("terminals.Terminals");
  dispatcher.Unary<rt::IsAliveRuroveRequest, rm::Empty>(svc.FindMethodByName("IsAlive"), &Terminals::IsAlive, &service);
  dispatcher.Unary<rt::CaptureRuroveRequest, rm::Empty>(svc.FindMethodByName("Capture"), &Terminals::Capture, &service);
  dispatcher.Unary<rt::CaptureCardRuroveRequest, rm::Empty>(svc.FindMethodByName("CaptureCard"),
                                                            &Terminals::CaptureCard, &service);
  dispatcher.Unary<rt::SetUserRuroveRequest, rm::Empty>(svc.FindMethodByName("SetUser"), &Terminals::SetUser, &service);
  dispatcher.Unary<rt::SetWorkcodesRuroveRequest, rm::Empty>(svc.FindMethodByName("SetWorkcodes"),
                                                             &Terminals::SetWorkcodes, &service);
  dispatcher.Unary<rt::SetTimeRuroveRequest, rm::Empty>(svc.FindMethodByName("SetTime"), &Terminals::SetTime, &service);
}

}  // namespace api::terminals

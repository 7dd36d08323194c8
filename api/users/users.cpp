#include "api/users/users.h"

#include <algorithm>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Rurove/api/users/users.pb.h"
#include "Rurove/model/device.pb.h"
#include "Rurove/model/empty.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "api/accountrights/accountrights.h"
#include "api/accountrights/end_tokens.h"
#include "api/accountrights/judge.h"
#include "api/accountrights/rise_clearing.h"
#include "api/record/record.h"
#include "datastore/device.h"
#include "datastore/pages.h"
#include "datastore/permission.h"
#include "datastore/pin.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"
#include "pkg/config/logger.h"
#include "pkg/rurivuruz/terminal.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/status.h"

namespace api::users {
namespace {

namespace rm = Rurove::model;

constexpr std::string_view kNotFound = "User not found";
// Devices of one device group read per page of the push.
constexpr std::uint32_t kDevicePage = 100;

// `comments` is the person's terminal PIN: only who may change people sees it.
void Redact(const model::Caller& caller, rm::User& user) {
  if (!caller.Grants("users", server::kUpdate)) user.clear_comments();
}

// A caller limited to some groups sees of a person's memberships only those within its scope,
// on a single read as the list shows them.
datastore::Status NarrowGroups(const model::Caller& caller, datastore::Executor& db, rm::User& user) {
  if (!datastore::ReadableGroups(caller.permissions)) return {};
  const bool named = user.groups_name_size() == user.groups_id_size();
  int kept = 0;
  for (int i = 0; i < user.groups_id_size(); ++i) {
    auto visible = datastore::GroupVisible(db, caller.permissions, user.groups_id(i));
    if (!visible) return std::unexpected(std::move(visible.error()));
    if (!*visible) continue;
    user.set_groups_id(kept, user.groups_id(i));
    if (named) user.mutable_groups_name()->SwapElements(kept, i);
    ++kept;
  }
  user.mutable_groups_id()->Truncate(kept);
  if (named) user.mutable_groups_name()->DeleteSubrange(kept, user.groups_name_size() - kept);
  return {};
}

bool Has(const google::protobuf::RepeatedField<std::uint32_t>& groups, std::uint32_t group) {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

[[nodiscard]] grpc::Status KeepHiddenGroups(const model::Caller& caller, datastore::Executor& db, rm::User& record,
                                            const rm::User* stored) {
  const datastore::PermissionMap& permissions = caller.permissions;
  if (!datastore::ReadableGroups(permissions)) return grpc::Status::OK;
  if (stored == nullptr && record.groups_id().empty()) return server::PermissionDenied();
  for (const std::uint32_t group : record.groups_id()) {
    if (stored != nullptr && Has(stored->groups_id(), group)) continue;
    auto visible = datastore::GroupVisible(db, permissions, group);
    if (!visible) return server::Internal(visible.error().text);
    if (!*visible) return server::PermissionDenied();
  }
  if (stored == nullptr) return grpc::Status::OK;
  for (const std::uint32_t group : stored->groups_id()) {
    if (Has(record.groups_id(), group)) continue;
    auto visible = datastore::GroupVisible(db, permissions, group);
    if (!visible) return server::Internal(visible.error().text);
    if (!*visible) record.add_groups_id(group);
  }
  return grpc::Status::OK;
}

// A caller limited to some groups sees only those of a person's memberships (the list filters
// the others out), so it must not gain or lose the rest by saving the person back. It creates a
// person only in a group it reads, or it could neither see nor remove what it made. Any write of
// a person with an account is a write of what its login is: the account rule decides. Answers
// the login's rights when the change of groups gives it more, which first clears what it logged
// in with.
std::expected<std::optional<accountrights::Rights>, grpc::Status> JudgeGroups(server::Call& call,
                                                                              datastore::Executor& db, rm::User& record,
                                                                              const rm::User* stored) {
  if (auto missing = record::NoCaller(call)) return std::unexpected(*missing);
  if (grpc::Status s = KeepHiddenGroups(*call.caller, db, record, stored); !s.ok()) return std::unexpected(s);
  if (stored == nullptr) return std::nullopt;
  if (grpc::Status s = accountrights::CheckGroups(db, *call.caller, *stored, record); !s.ok())
    return std::unexpected(s);
  // A password stored while the login read fewer groups never logs in with more.
  auto rises = accountrights::GroupsRise(db, *stored, record);
  if (!rises) return std::unexpected(server::Internal(rises.error().text));
  return *rises;
}

// Before the write's transaction, outside the store's write lock: the passwords of a login that
// an allowed write gives more are removed at the biometric service.
[[nodiscard]] grpc::Status ClearBefore(server::Call& call, datastore::Executor& db, const rm::User& given,
                                       const rm::User* stored) {
  rm::User record = given;
  auto rises = JudgeGroups(call, db, record, stored);
  if (!rises) return rises.error();
  return *rises ? accountrights::ClearCredentials(call, db, stored->id(), **rises) : grpc::Status::OK;
}

// The person's `comments` are its terminal PIN: whoever changes them is its writer, and it acts
// only while that writer covers the person. A write that keeps them keeps their writer.
[[nodiscard]] grpc::Status NotePin(const server::Call& call, datastore::Executor& db, const rm::User& written,
                                   const rm::User* stored) {
  if (stored != nullptr ? stored->comments() == written.comments() : written.comments().empty())
    return grpc::Status::OK;
  if (auto missing = record::NoCaller(call)) return *missing;
  if (auto noted = datastore::NotePinWriter(db, written.id(), written.comments(), call.caller->user_id); !noted)
    return server::Internal(noted.error().text);
  return grpc::Status::OK;
}

[[nodiscard]] grpc::Status CheckGroups(server::Call& call, datastore::Executor& db, rm::User& record,
                                       const rm::User* stored) {
  auto rises = JudgeGroups(call, db, record, stored);
  if (!rises) return rises.error();
  if (*rises) {
    if (grpc::Status s = accountrights::ClearLogin(call, db, stored->id(), **rises); !s.ok()) return s;
  }
  // A new person has no id before its write: its PIN is noted once it is stored (AfterWrite).
  return stored != nullptr ? NotePin(call, db, record, stored) : grpc::Status::OK;
}

// Every IP device of the device group, page after page, in the order of their ids.
datastore::Status ForEachIPDevice(datastore::Executor& db, std::uint32_t device_group,
                                  const std::function<void(const rm::Device&)>& send) {
  rm::Query query;
  for (const auto& [property, value] :
       {std::pair{"device.group_id", std::to_string(device_group)},
        std::pair{"device.connection", std::to_string(static_cast<int>(rm::CONNECTION_IP))}}) {
    rm::Filter& f = *query.add_filters();
    f.set_property(property);
    f.set_operator_("=");
    f.set_value(value);
  }
  return datastore::ForEachPage<rm::Device>([&](const rm::Query& q) { return datastore::GetDevices(db, q); }, query,
                                            "device.id", kDevicePage,
                                            [&](const rm::Device& d) {
                                              send(d);
                                              return true;
                                            });
}

// A changed PIN goes to the terminals: each group of the person pairs with the device group of
// the same code. Every device is tried; the failures are logged in one line and the update
// stands, since the change is stored whatever a terminal says.
[[nodiscard]] grpc::Status PushToTerminals(server::Call& call, datastore::Executor& db, const rm::User& written,
                                           const rm::User* stored) {
  if (stored == nullptr || stored->comments() == written.comments()) return grpc::Status::OK;
  config::log.Info("Sending user to device");
  auto account = datastore::FindUserAccount(db, written.id());
  if (!account) return server::Internal(account.error().text);
  const rurivuruz::Judge judge = accountrights::EnrolmentJudge(db);

  std::vector<std::string> failures;
  for (const std::uint32_t group_id : written.groups_id()) {
    auto group = datastore::Get<Rurove::model::UserGroup>(db, datastore::UserGroupFamily(), group_id);
    if (!group) {
      if (!group.error().Is(datastore::ErrorKind::NoRows)) failures.push_back(group.error().text);
      continue;
    }
    if (group->code().empty()) continue;
    auto device_group = datastore::GetDeviceGroupIDByCode(db, group->code());
    if (!device_group) {
      if (!device_group.error().Is(datastore::ErrorKind::NoRows)) failures.push_back(device_group.error().text);
      continue;
    }
    auto walked = ForEachIPDevice(db, *device_group, [&](const rm::Device& device) {
      auto sent = rurivuruz::SetUser(device, written, *account ? &**account : nullptr, judge, call.deadline);
      if (!sent) failures.push_back(rurivuruz::DeviceName(device) + ": " + sent.error().text());
    });
    if (!walked) failures.push_back(walked.error().text);
  }
  if (!failures.empty()) {
    std::string line = "cannot send user " + std::to_string(written.id()) + " to every device: ";
    for (std::size_t i = 0; i < failures.size(); ++i) line += (i == 0 ? "" : "; ") + failures[i];
    config::log.Error(line);
  }
  return grpc::Status::OK;
}

[[nodiscard]] grpc::Status AfterWrite(server::Call& call, datastore::Executor& db, const rm::User& written,
                                      const rm::User* stored) {
  if (stored == nullptr) {
    if (grpc::Status s = NotePin(call, db, written, nullptr); !s.ok()) return s;
  }
  return PushToTerminals(call, db, written, stored);
}

// The person's account goes with the person: only who holds its rights removes it, and never
// the last administrator's; its tokens end with it.
[[nodiscard]] grpc::Status CheckAccount(server::Call& call, datastore::Executor& db, const rm::User& stored) {
  if (auto missing = record::NoCaller(call)) return *missing;
  auto account = datastore::GetUserAccount(db, stored.id());
  if (!account) {
    if (account.error().Is(datastore::ErrorKind::NoRows)) return grpc::Status::OK;
    return server::Internal(account.error().text);
  }
  if (grpc::Status s = accountrights::CheckChange(db, *call.caller, &*account, nullptr); !s.ok()) return s;
  return accountrights::EndTokens(db, stored.id());
}

// GetMyUser: the caller's own record, all its groups, and its rights by API name.
class MyUser {
 public:
  explicit MyUser(std::shared_ptr<datastore::Store> store) : store_(std::move(store)) {}

  [[nodiscard]] grpc::Status GetMyUser(server::Call& call, const rm::Empty&,
                                       Rurove::api::users::GetMyUserResponse& reply) {
    if (!store_) return server::Internal(std::string(datastore::kNotInstantiated));
    if (auto missing = record::NoCaller(call)) return *missing;
    auto user = datastore::GetCallerUser(store_->db(), *call.caller);
    if (!user) {
      if (user.error().Is(datastore::ErrorKind::NoRows))
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "user not found");
      return server::Internal(user.error().text);
    }
    Redact(*call.caller, *user);
    auto* data = reply.mutable_data();
    *data->mutable_user() = std::move(*user);
    for (const auto& [name, bits] : call.caller->permissions.api)
      (*data->mutable_permissions())[name] = static_cast<rm::PermissionType>(bits);
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<datastore::Store> store_;
};

}  // namespace

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  // A person's record and groups are what its login's rights are computed with.
  record::Register(
      dispatcher, store,
      record::Row<rm::User>{
          .service = "Rurove.api.users.Users",
          .store = record::StoreOf(record::Functions{.list = &datastore::GetUsers,
                                                     .get = &datastore::GetUser,
                                                     .write = &datastore::CreateOrUpdateUser,
                                                     .remove = &datastore::DeleteUser,
                                                     .lock = &datastore::LockUser,
                                                     .each = &datastore::EachUser,
                                                     .list_into = &datastore::GetUsersInto,
                                                     .list_wire = &datastore::GetUsersWire,
                                                     .person = true}),
          .not_found = kNotFound,
          .export_name = "list.users",
          .rights = {.key = "users", .scoping = record::Scoping::Person, .person = "id"},
          .hooks = {
              .scope = [](const model::Caller& caller, datastore::Executor&) -> datastore::Result<datastore::Scope> {
                return datastore::GroupScope(caller.permissions);
              },
              .within = [](const model::Caller& caller, datastore::Executor& db,
                           const rm::User& user) { return datastore::PersonWithinScope(db, caller.permissions, user); },
              .before_write = CheckGroups,
              .prepare = ClearBefore,
              .after_write = AfterWrite,
              .before_delete = CheckAccount,
              .redact = Redact,
              .narrow = NarrowGroups,
              .leaves_as_is =
                  [](const model::Caller& caller) {
                    return caller.Grants("users", server::kUpdate) && !datastore::ReadableGroups(caller.permissions);
                  },
              .redact_export = [](rm::User& user) { user.clear_comments(); },
          },
      });
  auto& mine = dispatcher.Keep(std::make_unique<MyUser>(std::move(store)));
  dispatcher.Unary<rm::Empty, Rurove::api::users::GetMyUserResponse>(
      server::ServiceOf("Rurove.api.users.Users").FindMethodByName("GetMyUser"), &MyUser::GetMyUser, &mine);
}

}  // namespace api::users

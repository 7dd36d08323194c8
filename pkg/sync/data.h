// The two interfaces every synchronisation rests on.
//
// Data is one store as a synchronisation sees it: list, create, update and delete of each
// record kind, plus a few operations of their own. The own store offers it ("internal"), and
// so does the connector to the outside access-control system ("unidirectional"); the store's
// online push also reaches that system through it (connector.h).
//
// Operations is one synchronisation engine: a pass per record kind, each copying from a
// source Data into a target Data.
//
// An implementation answers every operation; one it does not offer answers an error (the
// shared NotSupported() or NotImplemented() of error.h, unwrapped, or a text of its own) and
// touches nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/sync/error.h"

namespace Rurove::model {
class AccessLevel;
class Device;
class DeviceGroup;
class EntityAccessLevel;
class Query;
class User;
class UserCompany;
class UserCompanyCategory;
class UserCompanyContract;
class UserCompanyPlace;
class UserGroup;
}  // namespace Rurove::model

namespace Rurivuruz::model {
class Tag;
}

namespace syncer {

namespace rm = Rurove::model;

// The kinds Type() names; the engines test these on the source store.
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kUnidirectional = "unidirectional";
inline constexpr std::string_view kRecord = "record";
inline constexpr std::string_view kBidirectional = "bidirectional";

// Lists take a query (the engines set only its limit, to get every record of the kind, each
// with its code) and answer the records with the number that match. Creates store a new
// record and answer it as stored, with its new id. Updates overwrite the record of that id
// and answer it as stored. Deletes remove the record of that id.
class Data {
 public:
  virtual ~Data() = default;

  virtual Status DeleteAccessLevel(std::uint32_t id) = 0;
  virtual Status DeleteDevice(std::uint32_t id) = 0;
  virtual Status DeleteDeviceGroup(std::uint32_t id) = 0;
  virtual Status DeleteEntityAccessLevel(std::uint32_t id) = 0;
  // Marks the user group deleted and keeps it.
  virtual Status DeleteSoftUserGroup(std::uint32_t id) = 0;
  virtual Status DeleteUser(std::uint32_t id) = 0;
  virtual Status DeleteUserCompany(std::uint32_t id) = 0;
  virtual Status DeleteUserCompanyCategory(std::uint32_t id) = 0;
  virtual Status DeleteUserCompanyContract(std::uint32_t id) = 0;
  virtual Status DeleteUserCompanyPlace(std::uint32_t id) = 0;
  virtual Status DeleteUserGroup(std::uint32_t id) = 0;
  virtual Status DeleteUserPhoto(std::uint32_t id) = 0;
  // Ends the user's validity now.
  virtual Status ExpireUser(std::uint32_t id) = 0;

  virtual Result<List<rm::AccessLevel>> GetAccessLevels(const rm::Query& query) = 0;
  virtual Result<List<rm::DeviceGroup>> GetDeviceGroups(const rm::Query& query) = 0;
  virtual Result<List<rm::Device>> GetDevices(const rm::Query& query) = 0;
  virtual Result<List<rm::EntityAccessLevel>> GetEntityAccessLevels(const rm::Query& query) = 0;
  virtual Result<List<rm::UserCompany>> GetUserCompanies(const rm::Query& query) = 0;
  virtual Result<List<rm::UserCompanyCategory>> GetUserCompanyCategories(const rm::Query& query) = 0;
  virtual Result<List<rm::UserCompanyContract>> GetUserCompanyContracts(const rm::Query& query) = 0;
  virtual Result<List<rm::UserCompanyPlace>> GetUserCompanyPlaces(const rm::Query& query) = 0;
  virtual Result<List<rm::UserGroup>> GetUserGroups(const rm::Query& query) = 0;
  // Users with their photo in `thumbnail`.
  virtual Result<List<rm::User>> GetUserPhotos(const rm::Query& query) = 0;
  virtual Result<List<rm::User>> GetUsers(const rm::Query& query) = 0;

  virtual Result<rm::AccessLevel> SetAccessLevel(const rm::AccessLevel& record) = 0;
  virtual Result<rm::Device> SetDevice(const rm::Device& record) = 0;
  virtual Result<rm::DeviceGroup> SetDeviceGroup(const rm::DeviceGroup& record) = 0;
  // `entity` carries the person's code and `access_level` the level's code, besides the
  // assignment's own fields.
  virtual Result<rm::EntityAccessLevel> SetEntityAccessLevel(const rm::EntityAccessLevel& record) = 0;
  // Records a card for the user of that code; a store that keeps no cards answers nullopt.
  virtual Result<std::optional<Rurivuruz::model::Tag>> SetIdentificationCard(std::string_view user_code,
                                                                             const Rurivuruz::model::Tag& card) = 0;
  virtual Result<rm::User> SetUser(const rm::User& record) = 0;
  virtual Result<rm::UserCompany> SetUserCompany(const rm::UserCompany& record) = 0;
  virtual Result<rm::UserCompanyCategory> SetUserCompanyCategory(const rm::UserCompanyCategory& record) = 0;
  virtual Result<rm::UserCompanyContract> SetUserCompanyContract(const rm::UserCompanyContract& record) = 0;
  virtual Result<rm::UserCompanyPlace> SetUserCompanyPlace(const rm::UserCompanyPlace& record) = 0;
  virtual Result<rm::UserGroup> SetUserGroup(const rm::UserGroup& record) = 0;
  virtual Result<rm::User> SetUserPhoto(const rm::User& record) = 0;

  // The kind of store: kInternal, kUnidirectional, ...
  virtual std::string Type() const = 0;

  virtual Result<rm::AccessLevel> UpdateAccessLevel(const rm::AccessLevel& record, std::uint32_t id) = 0;
  virtual Result<rm::Device> UpdateDevice(const rm::Device& record, std::uint32_t id) = 0;
  virtual Result<rm::DeviceGroup> UpdateDeviceGroup(const rm::DeviceGroup& record, std::uint32_t id) = 0;
  virtual Result<rm::EntityAccessLevel> UpdateEntityAccessLevel(const rm::EntityAccessLevel& record,
                                                                std::uint32_t id) = 0;
  virtual Result<rm::User> UpdateUser(const rm::User& record, std::uint32_t id) = 0;
  virtual Result<rm::UserCompany> UpdateUserCompany(const rm::UserCompany& record, std::uint32_t id) = 0;
  virtual Result<rm::UserCompanyCategory> UpdateUserCompanyCategory(const rm::UserCompanyCategory& record,
                                                                    std::uint32_t id) = 0;
  virtual Result<rm::UserCompanyContract> UpdateUserCompanyContract(const rm::UserCompanyContract& record,
                                                                    std::uint32_t id) = 0;
  virtual Result<rm::UserCompanyPlace> UpdateUserCompanyPlace(const rm::UserCompanyPlace& record, std::uint32_t id) = 0;
  virtual Result<rm::UserGroup> UpdateUserGroup(const rm::UserGroup& record, std::uint32_t id) = 0;
  virtual Result<rm::User> UpdateUserPhoto(const rm::User& record, std::uint32_t id) = 0;
};

// A Data whose every operation answers NotImplemented() and touches nothing: the base for a
// store that offers only some operations, which overrides those. Type() answers "".
class Unimplemented : public Data {
 public:
  Status DeleteAccessLevel(std::uint32_t id) override;
  Status DeleteDevice(std::uint32_t id) override;
  Status DeleteDeviceGroup(std::uint32_t id) override;
  Status DeleteEntityAccessLevel(std::uint32_t id) override;
  Status DeleteSoftUserGroup(std::uint32_t id) override;
  Status DeleteUser(std::uint32_t id) override;
  Status DeleteUserCompany(std::uint32_t id) override;
  Status DeleteUserCompanyCategory(std::uint32_t id) override;
  Status DeleteUserCompanyContract(std::uint32_t id) override;
  Status DeleteUserCompanyPlace(std::uint32_t id) override;
  Status DeleteUserGroup(std::uint32_t id) override;
  Status DeleteUserPhoto(std::uint32_t id) override;
  Status ExpireUser(std::uint32_t id) override;

  Result<List<rm::AccessLevel>> GetAccessLevels(const rm::Query& query) override;
  Result<List<rm::DeviceGroup>> GetDeviceGroups(const rm::Query& query) override;
  Result<List<rm::Device>> GetDevices(const rm::Query& query) override;
  Result<List<rm::EntityAccessLevel>> GetEntityAccessLevels(const rm::Query& query) override;
  Result<List<rm::UserCompany>> GetUserCompanies(const rm::Query& query) override;
  Result<List<rm::UserCompanyCategory>> GetUserCompanyCategories(const rm::Query& query) override;
  Result<List<rm::UserCompanyContract>> GetUserCompanyContracts(const rm::Query& query) override;
  Result<List<rm::UserCompanyPlace>> GetUserCompanyPlaces(const rm::Query& query) override;
  Result<List<rm::UserGroup>> GetUserGroups(const rm::Query& query) override;
  Result<List<rm::User>> GetUserPhotos(const rm::Query& query) override;
  Result<List<rm::User>> GetUsers(const rm::Query& query) override;

  Result<rm::AccessLevel> SetAccessLevel(const rm::AccessLevel& record) override;
  Result<rm::Device> SetDevice(const rm::Device& record) override;
  Result<rm::DeviceGroup> SetDeviceGroup(const rm::DeviceGroup& record) override;
  Result<rm::EntityAccessLevel> SetEntityAccessLevel(const rm::EntityAccessLevel& record) override;
  Result<std::optional<Rurivuruz::model::Tag>> SetIdentificationCard(std::string_view user_code,
                                                                     const Rurivuruz::model::Tag& card) override;
  Result<rm::User> SetUser(const rm::User& record) override;
  Result<rm::UserCompany> SetUserCompany(const rm::UserCompany& record) override;
  Result<rm::UserCompanyCategory> SetUserCompanyCategory(const rm::UserCompanyCategory& record) override;
  Result<rm::UserCompanyContract> SetUserCompanyContract(const rm::UserCompanyContract& record) override;
  Result<rm::UserCompanyPlace> SetUserCompanyPlace(const rm::UserCompanyPlace& record) override;
  Result<rm::UserGroup> SetUserGroup(const rm::UserGroup& record) override;
  Result<rm::User> SetUserPhoto(const rm::User& record) override;

  std::string Type() const override;

  Result<rm::AccessLevel> UpdateAccessLevel(const rm::AccessLevel& record, std::uint32_t id) override;
  Result<rm::Device> UpdateDevice(const rm::Device& record, std::uint32_t id) override;
  Result<rm::DeviceGroup> UpdateDeviceGroup(const rm::DeviceGroup& record, std::uint32_t id) override;
  Result<rm::EntityAccessLevel> UpdateEntityAccessLevel(const rm::EntityAccessLevel& record, std::uint32_t id) override;
  Result<rm::User> UpdateUser(const rm::User& record, std::uint32_t id) override;
  Result<rm::UserCompany> UpdateUserCompany(const rm::UserCompany& record, std::uint32_t id) override;
  Result<rm::UserCompanyCategory> UpdateUserCompanyCategory(const rm::UserCompanyCategory& record,
                                                            std::uint32_t id) override;
  Result<rm::UserCompanyContract> UpdateUserCompanyContract(const rm::UserCompanyContract& record,
                                                            std::uint32_t id) override;
  Result<rm::UserCompanyPlace> UpdateUserCompanyPlace(const rm::UserCompanyPlace& record, std::uint32_t id) override;
  Result<rm::UserGroup> UpdateUserGroup(const rm::UserGroup& record, std::uint32_t id) override;
  Result<rm::User> UpdateUserPhoto(const rm::User& record, std::uint32_t id) override;
};

// What a pass did: records created and updated (a removal counts as an update), and writes that
// failed. `finished`: the pass went through every record (failed writes do not end it; a failed
// read does).
struct Tally {
  std::size_t created = 0;
  std::size_t updated = 0;
  std::size_t failed = 0;
  bool finished = false;

  // Adds the counts of `other`; `finished` stays as it is.
  Tally& operator+=(const Tally& other);
};

// A user as a failure line names it: "user <code> (number <n>)".
std::string UserText(const rm::User& user);

// One synchronisation engine, built for one run from a source and a target Data. Each pass
// copies one record kind and answers none when every read and write succeeded; a write that
// fails is logged at Error, naming the record and the cause, and the pass goes on.
class Operations {
 public:
  virtual ~Operations() = default;

  // What the last pass did.
  const Tally& tally() const { return tally_; }

  virtual Status SyncDeviceGroups() = 0;
  virtual Status SyncUserCompanies() = 0;
  virtual Status SyncUserCompanyCategories() = 0;
  virtual Status SyncUserCompanyContracts() = 0;
  virtual Status SyncUserCompanyPlaces() = 0;
  virtual Status SyncUserGroups() = 0;
  virtual Status SyncUsers() = 0;

 protected:
  Tally tally_;
};

}  // namespace syncer

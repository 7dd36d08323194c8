// The store as one side of a synchronisation: every operation of syncer::Data answered by the
// record families on one executor (the store's pool, as a rule), its kind "internal".
//
//   datastore::StoreData own(store->db());
//   auto users = own.GetUsers(query);
//
// Creates and updates of a kind are the family's create-or-update, without or with the id,
// and answer the record as stored; deletes are the family's hard deletes. Besides:
// DeleteSoftUserGroup stamps the group's deleted_at, ExpireUser the user's date_end, both now;
// UpdateUser makes the user's group memberships exactly its `groups_id`; DeleteUserPhoto
// clears the photo; SetUserPhoto fails ("SetUserPhoto not suported": a photo belongs to a
// user, so it is only ever updated); SetIdentificationCard keeps no card, answers none and no
// error. Every error is the family's text; none is one of the shared values of
// pkg/sync/error.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datastore/executor.h"
#include "pkg/sync/data.h"

namespace datastore {

class StoreData final : public syncer::Data {
 public:
  // db must outlive this object.
  explicit StoreData(Executor& db) : db_(db) {}

  syncer::Status DeleteAccessLevel(std::uint32_t id) override;
  syncer::Status DeleteDevice(std::uint32_t id) override;
  syncer::Status DeleteDeviceGroup(std::uint32_t id) override;
  syncer::Status DeleteEntityAccessLevel(std::uint32_t id) override;
  syncer::Status DeleteSoftUserGroup(std::uint32_t id) override;
  syncer::Status DeleteUser(std::uint32_t id) override;
  syncer::Status DeleteUserCompany(std::uint32_t id) override;
  syncer::Status DeleteUserCompanyCategory(std::uint32_t id) override;
  syncer::Status DeleteUserCompanyContract(std::uint32_t id) override;
  syncer::Status DeleteUserCompanyPlace(std::uint32_t id) override;
  syncer::Status DeleteUserGroup(std::uint32_t id) override;
  syncer::Status DeleteUserPhoto(std::uint32_t id) override;
  syncer::Status ExpireUser(std::uint32_t id) override;

  syncer::Result<syncer::List<Rurove::model::AccessLevel>> GetAccessLevels(const Rurove::model::Query& query) override;
  syncer::Result<syncer::List<Rurove::model::DeviceGroup>> GetDeviceGroups(const Rurove::model::Query& query) override;
  syncer::Result<syncer::List<Rurove::model::Device>> GetDevices(const Rurove::model::Query& query) override;
  syncer::Result<syncer::List<Rurove::model::EntityAccessLevel>> GetEntityAccessLevels(
      const Rurove::model::Query& query) override;
  syncer::Result<syncer::List<Rurove::model::UserCompany>> GetUserCompanies(const Rurove::model::Query& query) override;
  syncer::Result<syncer::List<Rurove::model::UserCompanyCategory>> GetUserCompanyCategories(
      const Rurove::model::Query& query) override;
  syncer::Result<syncer::List<Rurove::model::UserCompanyContract>> GetUserCompanyContracts(
      const Rurove::model::Query& query) override;
  syncer::Result<syncer::List<Rurove::model::UserCompanyPlace>> GetUserCompanyPlaces(
      const Rurove::model::Query& query) override;
  syncer::Result<syncer::List<Rurove::model::UserGroup>> GetUserGroups(const Rurove::model::Query& query) override;
  syncer::Result<syncer::List<Rurove::model::User>> GetUserPhotos(const Rurove::model::Query& query) override;
  syncer::Result<syncer::List<Rurove::model::User>> GetUsers(const Rurove::model::Query& query) override;

  syncer::Result<Rurove::model::AccessLevel> SetAccessLevel(const Rurove::model::AccessLevel& record) override;
  syncer::Result<Rurove::model::Device> SetDevice(const Rurove::model::Device& record) override;
  syncer::Result<Rurove::model::DeviceGroup> SetDeviceGroup(const Rurove::model::DeviceGroup& record) override;
  syncer::Result<Rurove::model::EntityAccessLevel> SetEntityAccessLevel(
      const Rurove::model::EntityAccessLevel& record) override;
  syncer::Result<std::optional<Rurivuruz::model::Tag>> SetIdentificationCard(
      std::string_view user_code, const Rurivuruz::model::Tag& card) override;
  syncer::Result<Rurove::model::User> SetUser(const Rurove::model::User& record) override;
  syncer::Result<Rurove::model::UserCompany> SetUserCompany(const Rurove::model::UserCompany& record) override;
  syncer::Result<Rurove::model::UserCompanyCategory> SetUserCompanyCategory(
      const Rurove::model::UserCompanyCategory& record) override;
  syncer::Result<Rurove::model::UserCompanyContract> SetUserCompanyContract(
      const Rurove::model::UserCompanyContract& record) override;
  syncer::Result<Rurove::model::UserCompanyPlace> SetUserCompanyPlace(
      const Rurove::model::UserCompanyPlace& record) override;
  syncer::Result<Rurove::model::UserGroup> SetUserGroup(const Rurove::model::UserGroup& record) override;
  syncer::Result<Rurove::model::User> SetUserPhoto(const Rurove::model::User& record) override;

  std::string Type() const override;

  syncer::Result<Rurove::model::AccessLevel> UpdateAccessLevel(const Rurove::model::AccessLevel& record,
                                                               std::uint32_t id) override;
  syncer::Result<Rurove::model::Device> UpdateDevice(const Rurove::model::Device& record, std::uint32_t id) override;
  syncer::Result<Rurove::model::DeviceGroup> UpdateDeviceGroup(const Rurove::model::DeviceGroup& record,
                                                               std::uint32_t id) override;
  syncer::Result<Rurove::model::EntityAccessLevel> UpdateEntityAccessLevel(
      const Rurove::model::EntityAccessLevel& record, std::uint32_t id) override;
  syncer::Result<Rurove::model::User> UpdateUser(const Rurove::model::User& record, std::uint32_t id) override;
  syncer::Result<Rurove::model::UserCompany> UpdateUserCompany(const Rurove::model::UserCompany& record,
                                                               std::uint32_t id) override;
  syncer::Result<Rurove::model::UserCompanyCategory> UpdateUserCompanyCategory(
      const Rurove::model::UserCompanyCategory& record, std::uint32_t id) override;
  syncer::Result<Rurove::model::UserCompanyContract> UpdateUserCompanyContract(
      const Rurove::model::UserCompanyContract& record, std::uint32_t id) override;
  syncer::Result<Rurove::model::UserCompanyPlace> UpdateUserCompanyPlace(const Rurove::model::UserCompanyPlace& record,
                                                                         std::uint32_t id) override;
  syncer::Result<Rurove::model::UserGroup> UpdateUserGroup(const Rurove::model::UserGroup& record,
                                                           std::uint32_t id) override;
  syncer::Result<Rurove::model::User> UpdateUserPhoto(const Rurove::model::User& record, std::uint32_t id) override;

 private:
  Executor& db_;
};

}  // namespace datastore

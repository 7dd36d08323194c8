// The connector to the outside access-control system's SQL Server database: a syncer::Data
// over one mssql::Session. It reads the system's views and writes through its stored
// procedures, turning the outside rows into the model's messages and back.
//
//   vez::Register(options);                         // once, from main: serves "sqlserver"
//   auto db = syncer::OpenDatabase(record);         // a Database, through the registry
//
// It keeps no state between calls; its owner closes it by dropping it. Every statement runs
// under the session's login and statement time-outs, and no error text carries the password.
//
// Lists read the whole view and ignore the query (total 0). A row whose column has no field
// of the row record, or holds NULL where the field is not nullable, fails the whole read
// after an Error line. Writes return the record as it came. The operations the outside
// system has no place for answer syncer::NotSupported() (unwrapped) or a text of their own,
// without touching the database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Rurivuruz/model/identification.pb.h"
#include "Rurivuruz/model/tag.pb.h"
#include "Rurove/model/log.pb.h"
#include "internal/pkg/mssql/mssql.h"
#include "pkg/sync/connector.h"
#include "pkg/sync/data.h"

namespace vez {

namespace rm = Rurove::model;
namespace rz = Rurivuruz::model;

// The tag text of a card number: "03" and the number in upper-case hexadecimal, at least two
// digits. The number is the decimal it was entered as ("012" is 12); anything but decimal
// digits within 64 bits is the parse error (`parsing "x": invalid syntax` or `... value out
// of range`).
syncer::Result<std::string> CardTagText(std::string_view number);

class Database final : public syncer::Data {
 public:
  explicit Database(std::unique_ptr<mssql::Session> session) : session_(std::move(session)) {}
  ~Database() override;

  // Opens the connection and pings it: "cannot open database: ..." when the connection
  // cannot be made up (another driver, a bad host, no set-up), "connection is not available:
  // ..." when the server cannot be reached, refuses the login or does not answer the ping.
  static syncer::Result<std::unique_ptr<Database>> Open(const syncer::Connection& connection,
                                                        const mssql::Options& options);

  void Close();

  // --- Users ---
  syncer::Result<syncer::List<rm::User>> GetUsers(const rm::Query& query) override;
  syncer::Result<rm::User> SetUser(const rm::User& record) override;
  syncer::Result<rm::User> UpdateUser(const rm::User& record, std::uint32_t id) override;
  // Removes the outside user whose idUser is id (its LogicalCode looked up first).
  syncer::Status DeleteUser(std::uint32_t id) override;
  syncer::Status ExpireUser(std::uint32_t id) override;
  syncer::Result<std::uint32_t> GetUserIDByCode(std::string_view code);
  syncer::Result<std::string> GetUserCodeByID(std::uint32_t id);

  // --- Cards ---
  syncer::Result<std::optional<rz::Tag>> SetIdentificationCard(std::string_view user_code,
                                                               const rz::Tag& card) override;
  syncer::Result<rz::Tag> UpdateIdentificationCard(std::string_view user_code, const rz::Tag& card);
  syncer::Status DeleteIdentificationCard(std::uint32_t id);
  syncer::Status DeleteIdentificationCardByNumber(std::string_view tag_text);
  syncer::Result<std::uint32_t> GetUserIDByTag(std::string_view tag_text);
  syncer::Result<std::uint32_t> GetTagIDByTag(std::string_view tag_text);
  // One identification per outside user with a card of kind 3, coded by idUser.
  syncer::Result<syncer::List<rz::Identification>> GetIdentificationCards(const rm::Query& query);

  // --- Access-level assignments ---
  syncer::Result<syncer::List<rm::EntityAccessLevel>> GetEntityAccessLevels(const rm::Query& query) override;
  syncer::Result<rm::EntityAccessLevel> SetEntityAccessLevel(const rm::EntityAccessLevel& record) override;
  syncer::Result<rm::EntityAccessLevel> UpdateEntityAccessLevel(const rm::EntityAccessLevel& record,
                                                                std::uint32_t id) override;
  syncer::Status DeleteEntityAccessLevel(std::uint32_t id) override;
  syncer::Result<std::uint32_t> GetAccessListIDByAccessList(const rm::EntityAccessLevel& record);

  // --- Devices, access levels, photos, visitor exits ---
  syncer::Result<syncer::List<rm::Device>> GetDevices(const rm::Query& query) override;
  syncer::Result<syncer::List<rm::AccessLevel>> GetAccessLevels(const rm::Query& query) override;
  syncer::Result<syncer::List<rm::User>> GetUserPhotos(const rm::Query& query) override;
  syncer::Result<rm::User> SetUserPhoto(const rm::User& record) override;
  syncer::Result<rm::User> UpdateUserPhoto(const rm::User& record, std::uint32_t id) override;
  // NotSupported(): the only procedure that removes a photo removes the whole person.
  syncer::Status DeleteUserPhoto(std::uint32_t id) override;
  syncer::Result<syncer::List<rm::Log>> GetVisitExit(const rm::Query& query);

  std::string Type() const override;

  // --- Refused, without touching the database ---
  syncer::Status DeleteAccessLevel(std::uint32_t id) override;
  syncer::Status DeleteDevice(std::uint32_t id) override;
  syncer::Status DeleteDeviceGroup(std::uint32_t id) override;
  syncer::Status DeleteSoftUserGroup(std::uint32_t id) override;
  syncer::Status DeleteUserCompany(std::uint32_t id) override;
  syncer::Status DeleteUserCompanyCategory(std::uint32_t id) override;
  syncer::Status DeleteUserCompanyContract(std::uint32_t id) override;
  syncer::Status DeleteUserCompanyPlace(std::uint32_t id) override;
  syncer::Status DeleteUserGroup(std::uint32_t id) override;
  syncer::Result<syncer::List<rm::DeviceGroup>> GetDeviceGroups(const rm::Query& query) override;
  syncer::Result<syncer::List<rm::UserCompany>> GetUserCompanies(const rm::Query& query) override;
  syncer::Result<syncer::List<rm::UserCompanyCategory>> GetUserCompanyCategories(const rm::Query& query) override;
  syncer::Result<syncer::List<rm::UserCompanyContract>> GetUserCompanyContracts(const rm::Query& query) override;
  syncer::Result<syncer::List<rm::UserCompanyPlace>> GetUserCompanyPlaces(const rm::Query& query) override;
  syncer::Result<syncer::List<rm::UserGroup>> GetUserGroups(const rm::Query& query) override;
  syncer::Result<rm::AccessLevel> SetAccessLevel(const rm::AccessLevel& record) override;
  syncer::Result<rm::Device> SetDevice(const rm::Device& record) override;
  syncer::Result<rm::DeviceGroup> SetDeviceGroup(const rm::DeviceGroup& record) override;
  syncer::Result<rm::UserCompany> SetUserCompany(const rm::UserCompany& record) override;
  syncer::Result<rm::UserCompanyCategory> SetUserCompanyCategory(const rm::UserCompanyCategory& record) override;
  syncer::Result<rm::UserCompanyContract> SetUserCompanyContract(const rm::UserCompanyContract& record) override;
  syncer::Result<rm::UserCompanyPlace> SetUserCompanyPlace(const rm::UserCompanyPlace& record) override;
  syncer::Result<rm::UserGroup> SetUserGroup(const rm::UserGroup& record) override;
  syncer::Result<rm::AccessLevel> UpdateAccessLevel(const rm::AccessLevel& record, std::uint32_t id) override;
  syncer::Result<rm::Device> UpdateDevice(const rm::Device& record, std::uint32_t id) override;
  syncer::Result<rm::DeviceGroup> UpdateDeviceGroup(const rm::DeviceGroup& record, std::uint32_t id) override;
  syncer::Result<rm::UserCompany> UpdateUserCompany(const rm::UserCompany& record, std::uint32_t id) override;
  syncer::Result<rm::UserCompanyCategory> UpdateUserCompanyCategory(const rm::UserCompanyCategory& record,
                                                                    std::uint32_t id) override;
  syncer::Result<rm::UserCompanyContract> UpdateUserCompanyContract(const rm::UserCompanyContract& record,
                                                                    std::uint32_t id) override;
  syncer::Result<rm::UserCompanyPlace> UpdateUserCompanyPlace(const rm::UserCompanyPlace& record,
                                                              std::uint32_t id) override;
  syncer::Result<rm::UserGroup> UpdateUserGroup(const rm::UserGroup& record, std::uint32_t id) override;

 private:
  // A procedure of the dbo schema; its failure reads "<message>: <cause>".
  syncer::Result<std::int64_t> Call(std::string_view procedure, std::span<const mssql::NamedArg> args,
                                    std::string_view message, std::string_view output = "ret");
  std::unique_ptr<mssql::Session> session_;
};

// The statement each list reads, in the order of its columns: the views' names as the outside
// system has them (benchmarks read them too).
inline constexpr std::string_view kUserListQuery =
    "SELECT idUser, Name, FirstName, LogicalCode, IDNumber, NbSmartCards, CreationDate, ModificationDate, "
    "PassingDate, TS, idGeoZone, idVehiculeZone, idReader, idProperty, type, CrisisState, ValidityDate, CIPCode, "
    "idDomain, RedList, PriorityRight, ConfirmationType, ConfirmedTypes, Deleted FROM dbo.View_UserList";

// Sets up the SQL Server client (mssql::Setup) and serves the driver "sqlserver" with
// Database::Open and `options` from now on. Called once from main, before any connection is
// made. A failed set-up is answered; the connector is registered all the same, and each open
// then fails with "cannot open database: ...".
syncer::Status Register(mssql::Options options = {});

}  // namespace vez

// An in-memory syncer::Data for tests and benchmarks: one table per record kind, failures
// injected per operation, and a log of every call.
//
//   syncer::testing::Memory source;
//   source.users.Add(user);                       // rows given their ids in order 1, 2, ...
//   source.Fail("UpdateUser C2");                 // the update of the record of code C2 fails
//   source.Fail("GetUserGroups");                 // every call of that operation fails
//   ... engine ...
//   EXPECT_THAT(target.calls, ElementsAre("GetUsers", "SetUser C1"));
//
// Lists answer the rows in id order with their count (or the total set for the list). Creates
// give the row the next id; updates overwrite the row of that id (none: "no row <id>"); deletes
// remove it; ExpireUser stamps `date_end`, DeleteSoftUserGroup `deleted_at`. Photos are a table
// of their own. Every operation outside these answers NotImplemented(). A failure names the
// operation alone, or the operation and the record's code (writes) or id (id operations); the
// failed call changes nothing and answers Error("<operation> failed").
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Rurove/model/devicegroup.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/usercompany.pb.h"
#include "Rurove/model/usercompanycategory.pb.h"
#include "Rurove/model/usercompanycontract.pb.h"
#include "Rurove/model/usercompanyplace.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "pkg/sync/data.h"

namespace syncer::testing {

template <class M>
struct Table {
  std::map<std::uint32_t, M> rows;
  std::uint32_t next_id = 1;
  std::optional<std::int32_t> total;  // what the list reports; the row count when unset

  // Stores `record` under the next id and answers it as stored.
  M Add(M record) {
    record.set_id(next_id++);
    rows[record.id()] = record;
    return record;
  }
  // The rows in id order.
  std::vector<M> All() const {
    std::vector<M> out;
    for (const auto& [id, r] : rows) out.push_back(r);
    return out;
  }
};

class Memory : public Unimplemented {
 public:
  explicit Memory(std::string type = std::string(kInternal), int* closed = nullptr)
      : type_(std::move(type)), closed_(closed) {}
  // Counts itself closed in *closed, when given.
  ~Memory() override;

  Table<rm::User> users;
  Table<rm::User> photos;
  Table<rm::UserGroup> user_groups;
  Table<rm::DeviceGroup> device_groups;
  Table<rm::UserCompany> companies;
  Table<rm::UserCompanyCategory> categories;
  Table<rm::UserCompanyContract> contracts;
  Table<rm::UserCompanyPlace> places;

  // Every call in order: "GetUsers", "SetUser <code>", "UpdateUser <code>", "ExpireUser <id>".
  std::vector<std::string> calls;
  // The calls that wrote (everything but the lists).
  std::vector<std::string> Writes() const;

  // Makes "<operation>" or "<operation> <code or id>" fail from now on.
  void Fail(std::string what) { failures_.insert(std::move(what)); }

  Status DeleteSoftUserGroup(std::uint32_t id) override;
  Status DeleteUserPhoto(std::uint32_t id) override;
  Status ExpireUser(std::uint32_t id) override;

  Result<List<rm::DeviceGroup>> GetDeviceGroups(const rm::Query& query) override;
  Result<List<rm::UserCompany>> GetUserCompanies(const rm::Query& query) override;
  Result<List<rm::UserCompanyCategory>> GetUserCompanyCategories(const rm::Query& query) override;
  Result<List<rm::UserCompanyContract>> GetUserCompanyContracts(const rm::Query& query) override;
  Result<List<rm::UserCompanyPlace>> GetUserCompanyPlaces(const rm::Query& query) override;
  Result<List<rm::UserGroup>> GetUserGroups(const rm::Query& query) override;
  Result<List<rm::User>> GetUserPhotos(const rm::Query& query) override;
  Result<List<rm::User>> GetUsers(const rm::Query& query) override;

  Result<rm::DeviceGroup> SetDeviceGroup(const rm::DeviceGroup& record) override;
  Result<rm::User> SetUser(const rm::User& record) override;
  Result<rm::UserCompany> SetUserCompany(const rm::UserCompany& record) override;
  Result<rm::UserCompanyCategory> SetUserCompanyCategory(const rm::UserCompanyCategory& record) override;
  Result<rm::UserCompanyContract> SetUserCompanyContract(const rm::UserCompanyContract& record) override;
  Result<rm::UserCompanyPlace> SetUserCompanyPlace(const rm::UserCompanyPlace& record) override;
  Result<rm::UserGroup> SetUserGroup(const rm::UserGroup& record) override;

  std::string Type() const override { return type_; }

  Result<rm::DeviceGroup> UpdateDeviceGroup(const rm::DeviceGroup& record, std::uint32_t id) override;
  Result<rm::User> UpdateUser(const rm::User& record, std::uint32_t id) override;
  Result<rm::UserCompany> UpdateUserCompany(const rm::UserCompany& record, std::uint32_t id) override;
  Result<rm::UserCompanyCategory> UpdateUserCompanyCategory(const rm::UserCompanyCategory& record,
                                                            std::uint32_t id) override;
  Result<rm::UserCompanyContract> UpdateUserCompanyContract(const rm::UserCompanyContract& record,
                                                            std::uint32_t id) override;
  Result<rm::UserCompanyPlace> UpdateUserCompanyPlace(const rm::UserCompanyPlace& record, std::uint32_t id) override;
  Result<rm::UserGroup> UpdateUserGroup(const rm::UserGroup& record, std::uint32_t id) override;
  Result<rm::User> UpdateUserPhoto(const rm::User& record, std::uint32_t id) override;

 private:
  // Logs the call; false when it is to fail.
  bool Call(std::string_view operation, std::string_view detail = {});
  Status Failed(std::string_view operation) const;

  template <class M>
  Result<List<M>> ListOf(std::string_view operation, const Table<M>& table);
  template <class M>
  Result<M> Create(std::string_view operation, Table<M>& table, const M& record);
  template <class M>
  Result<M> Update(std::string_view operation, Table<M>& table, const M& record, std::uint32_t id);

  std::string type_;
  int* closed_;
  std::set<std::string, std::less<>> failures_;
};

// The process logger's lines while it lives: the console output at Debug, in a private file.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const;
  // Whether a line with exactly this message was written; at that level ("ERRO", "WARN"...) when
  // one is given.
  bool Has(std::string_view message, std::string_view level = {}) const;

 private:
  std::FILE* file_;
};

}  // namespace syncer::testing

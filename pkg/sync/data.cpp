/*
 * Supplies the shared non-abstract parts of the store interface: a base whose operations refuse,
 * the adding of pass counts, and the wording that names a user in failure lines. Each operation of
 * the base except Type() goes through one helper, so a store built on it refuses in the same way
 * wherever it overrides nothing. The engines see such a refusal as an ordinary failed read or
 * write. The message headers are included because data.h only forward-declares the records, while
 * the bodies here build results of those types and read a user's fields.
 */
#include "pkg/sync/data.h"

#include "Rurivuruz/model/tag.pb.h"
#include "Rurove/model/accesslevel.pb.h"
#include "Rurove/model/device.pb.h"
#include "Rurove/model/devicegroup.pb.h"
#include "Rurove/model/entityaccesslevel.pb.h"
#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/usercompany.pb.h"
#include "Rurove/model/usercompanycategory.pb.h"
#include "Rurove/model/usercompanycontract.pb.h"
#include "Rurove/model/usercompanyplace.pb.h"
#include "Rurove/model/usergroup.pb.h"

namespace syncer {
namespace {

// Returns the bare unexpected value rather than a full result, because that converts both to
// Status and to a Result of any record type. One helper can therefore serve every signature below.
// The error is passed on without added context.
std::unexpected<Error> refuse() { return std::unexpected<Error>(NotImplemented()); }

}  // namespace

// Adds field by field: {created 2, updated 1, failed 0} plus {3, 0, 1} gives {5, 1, 1}. Since
// `finished` is not combined, a caller that sums several passes has to track their completion
// itself.
Tally& Tally::operator+=(const Tally& other) {
  created += other.created;
  updated += other.updated;
  failed += other.failed;
  return *this;
}

// Code "A17" with number 42 gives "user A17 (number 42)". The code goes in as it is, so with an
// empty one only the number tells the user apart.
std::string UserText(const rm::User& user) {
  return "user " + user.code() + " (number " + std::to_string(user.number()) + ")";
}

// The id is left unnamed because it is not looked at: an unknown id gets the same refusal as a
// valid one.
Status Unimplemented::DeleteAccessLevel(std::uint32_t) { return refuse(); }

Status Unimplemented::DeleteDevice(std::uint32_t) { return refuse(); }

Status Unimplemented::DeleteDeviceGroup(std::uint32_t) { return refuse(); }

Status Unimplemented::DeleteEntityAccessLevel(std::uint32_t) { return refuse(); }

Status Unimplemented::DeleteSoftUserGroup(std::uint32_t) { return refuse(); }

Status Unimplemented::DeleteUser(std::uint32_t) { return refuse(); }

Status Unimplemented::DeleteUserCompany(std::uint32_t) { return refuse(); }

Status Unimplemented::DeleteUserCompanyCategory(std::uint32_t) { return refuse(); }

Status Unimplemented::DeleteUserCompanyContract(std::uint32_t) { return refuse(); }

Status Unimplemented::DeleteUserCompanyPlace(std::uint32_t) { return refuse(); }

Status Unimplemented::DeleteUserGroup(std::uint32_t) { return refuse(); }

Status Unimplemented::DeleteUserPhoto(std::uint32_t) { return refuse(); }

Status Unimplemented::ExpireUser(std::uint32_t) { return refuse(); }

// Refusing a list differs from answering an empty one. The directional engine ends its pass on a
// failed read, whereas an empty target list would make it create every source record.
Result<List<rm::AccessLevel>> Unimplemented::GetAccessLevels(const rm::Query&) { return refuse(); }

Result<List<rm::DeviceGroup>> Unimplemented::GetDeviceGroups(const rm::Query&) { return refuse(); }

Result<List<rm::Device>> Unimplemented::GetDevices(const rm::Query&) { return refuse(); }

Result<List<rm::EntityAccessLevel>> Unimplemented::GetEntityAccessLevels(const rm::Query&) { return refuse(); }

Result<List<rm::UserCompany>> Unimplemented::GetUserCompanies(const rm::Query&) { return refuse(); }

Result<List<rm::UserCompanyCategory>> Unimplemented::GetUserCompanyCategories(const rm::Query&) { return refuse(); }

Result<List<rm::UserCompanyContract>> Unimplemented::GetUserCompanyContracts(const rm::Query&) { return refuse(); }

Result<List<rm::UserCompanyPlace>> Unimplemented::GetUserCompanyPlaces(const rm::Query&) { return refuse(); }

// The directional users pass also reads the target's groups before it writes any user, so a target
// for that pass must override this as well as the user operations.
Result<List<rm::UserGroup>> Unimplemented::GetUserGroups(const rm::Query&) { return refuse(); }

Result<List<rm::User>> Unimplemented::GetUserPhotos(const rm::Query&) { return refuse(); }

// The directional company pass looks people up in the target's users, so a target for companies
// needs this list too, along with the category, contract and place lists.
Result<List<rm::User>> Unimplemented::GetUsers(const rm::Query&) { return refuse(); }

// The given record is not echoed back. In the directional engine a refused create is logged and
// counted as failed, and the pass moves on to the next record.
Result<rm::AccessLevel> Unimplemented::SetAccessLevel(const rm::AccessLevel&) { return refuse(); }

Result<rm::Device> Unimplemented::SetDevice(const rm::Device&) { return refuse(); }

Result<rm::DeviceGroup> Unimplemented::SetDeviceGroup(const rm::DeviceGroup&) { return refuse(); }

Result<rm::EntityAccessLevel> Unimplemented::SetEntityAccessLevel(const rm::EntityAccessLevel&) { return refuse(); }

// The answer is an error, not nullopt, which would be a success meaning that the store keeps no
// cards.
Result<std::optional<Rurivuruz::model::Tag>> Unimplemented::SetIdentificationCard(std::string_view,
                                                                                  const Rurivuruz::model::Tag&) {
  return refuse();
}

Result<rm::User> Unimplemented::SetUser(const rm::User&) { return refuse(); }

Result<rm::UserCompany> Unimplemented::SetUserCompany(const rm::UserCompany&) { return refuse(); }

Result<rm::UserCompanyCategory> Unimplemented::SetUserCompanyCategory(const rm::UserCompanyCategory&) {
  return refuse();
}

Result<rm::UserCompanyContract> Unimplemented::SetUserCompanyContract(const rm::UserCompanyContract&) {
  return refuse();
}

Result<rm::UserCompanyPlace> Unimplemented::SetUserCompanyPlace(const rm::UserCompanyPlace&) { return refuse(); }

Result<rm::UserGroup> Unimplemented::SetUserGroup(const rm::UserGroup&) { return refuse(); }

Result<rm::User> Unimplemented::SetUserPhoto(const rm::User&) { return refuse(); }

// A plain string has no room for an error, so this is the one operation that cannot refuse. The
// empty kind equals none of the named kinds, so a source that keeps it gets neither the membership
// comparison nor the reverse pass of the directional engine.
std::string Unimplemented::Type() const { return {}; }

// After a refused update the directional engine leaves its index entry for that code as it was
// read.
Result<rm::AccessLevel> Unimplemented::UpdateAccessLevel(const rm::AccessLevel&, std::uint32_t) { return refuse(); }

Result<rm::Device> Unimplemented::UpdateDevice(const rm::Device&, std::uint32_t) { return refuse(); }

Result<rm::DeviceGroup> Unimplemented::UpdateDeviceGroup(const rm::DeviceGroup&, std::uint32_t) { return refuse(); }

Result<rm::EntityAccessLevel> Unimplemented::UpdateEntityAccessLevel(const rm::EntityAccessLevel&, std::uint32_t) {
  return refuse();
}

Result<rm::User> Unimplemented::UpdateUser(const rm::User&, std::uint32_t) { return refuse(); }

Result<rm::UserCompany> Unimplemented::UpdateUserCompany(const rm::UserCompany&, std::uint32_t) { return refuse(); }

Result<rm::UserCompanyCategory> Unimplemented::UpdateUserCompanyCategory(const rm::UserCompanyCategory&,
                                                                         std::uint32_t) {
  return refuse();
}

Result<rm::UserCompanyContract> Unimplemented::UpdateUserCompanyContract(const rm::UserCompanyContract&,
                                                                         std::uint32_t) {
  return refuse();
}

Result<rm::UserCompanyPlace> Unimplemented::UpdateUserCompanyPlace(const rm::UserCompanyPlace&, std::uint32_t) {
  return refuse();
}

Result<rm::UserGroup> Unimplemented::UpdateUserGroup(const rm::UserGroup&, std::uint32_t) { return refuse(); }

Result<rm::User> Unimplemented::UpdateUserPhoto(const rm::User&, std::uint32_t) { return refuse(); }

}  // namespace syncer

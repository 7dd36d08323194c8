/*
 * Answers each synchronisation request by calling the matching datastore function on one executor
 * and translating the outcome. Three small converters do the translating, for plain outcomes,
 * single records and lists, and they pass an error's text on but not its kind. Most kinds share
 * the generic delete, list and write functions and differ only in the family handed over; devices,
 * users, photos and a few others have functions of their own. Writing a user takes a longer path,
 * which compares the PIN before and after and notes who changed it. The object holds nothing but
 * the executor reference, so calls depend on each other only through the database.
 */
#include "datastore/storedata.h"

#include <utility>

#include "Rurivuruz/model/tag.pb.h"
#include "datastore/accesslevel.h"
#include "datastore/company.h"
#include "datastore/credential.h"
#include "datastore/device.h"
#include "datastore/pin.h"
#include "datastore/user.h"
#include "datastore/usergroup.h"
#include "datastore/userphoto.h"

namespace datastore {
namespace {

namespace rm = Rurove::model;

// The store's errors keep their text; what a synchronisation reads is the text.
std::unexpected<syncer::Error> to_sync(Error&& e) { return std::unexpected(syncer::Error(std::move(e.text))); }

// Taken by value so that the error text can be moved out. The error's kind is lost here, so a
// decision that depends on it, such as the one on NoRows below, has to be made before this call.
syncer::Status status(Status s) {
  if (!s) return to_sync(std::move(s.error()));
  return {};
}

// Passes one record on, moved out of the result and not copied, or turns the error over to the
// synchronisation's type.
template <class M>
syncer::Result<M> record(Result<M> r) {
  if (!r) return to_sync(std::move(r.error()));
  return std::move(*r);
}

// Turns a page into the synchronisation's list: the records are moved, the total is carried over
// as the database layer gave it, and the list's third member stays empty.
template <class M>
syncer::Result<syncer::List<M>> list(Result<Page<M>> r) {
  if (!r) return to_sync(std::move(r.error()));
  return syncer::List<M>{std::move(r->data), r->total, {}};
}

// A person as a synchronisation writes it: a site job, whose writer (the operator's) is noted for
// the PIN it changes.
Result<rm::User> WriteSyncedUser(Executor& db, const rm::User& r, std::optional<std::uint32_t> id) {
  // Stays empty for a create and for an id that is not found, so a new person's PIN counts as a
  // change, while a new person without one needs no note.
  std::string pin;
  if (id) {
    // Must be read before the write, which replaces the stored PIN and with it the only thing to
    // compare against.
    auto stored = GetUser(db, *id);
    if (stored) {
      pin = stored->comments();
    } else if (!stored.error().Is(ErrorKind::NoRows)) {
      // Only a missing user is let through, so that the write below reports it in its own words.
      // Any other read failure stops here, before anything is changed, because the old PIN is then
      // unknown.
      return std::unexpected(std::move(stored.error()));
    }
  }
  auto written = CreateOrUpdateUser(db, r, id);
  // Compares with the record as stored, not as sent. Stored "1357" and written "1357" returns at
  // once and leaves the existing note alone; written "2468" goes on to be noted for the operator.
  // Clearing the PIN is a change as well and goes on with an empty text. A failed write is
  // returned as it is.
  if (!written || written->comments() == pin) return written;
  // The id is taken from the written record because on a create the caller has none to give.
  if (auto noted = NotePinWriter(db, written->id(), written->comments(), kOperatorWriter); !noted)
    return std::unexpected(std::move(noted.error()));
  return written;
}

}  // namespace

// Names this side of a synchronisation; the constant is copied into a string the caller owns.
std::string StoreData::Type() const { return std::string(syncer::kInternal); }

// --- Deletes ---

syncer::Status StoreData::DeleteAccessLevel(std::uint32_t id) {
  // One generic Delete serves the plain kinds, and the family argument says which kind is meant. A
  // wrong family here would delete the record with the same id of another kind, and the compiler
  // might not notice.
  return status(datastore::Delete(db_, datastore::AccessLevelFamily(), id));
}
// The namespace has to be spelled out: inside the class, the plain name finds this member first
// and hides the function of the same name.
syncer::Status StoreData::DeleteDevice(std::uint32_t id) { return status(datastore::DeleteDevice(db_, id)); }
syncer::Status StoreData::DeleteDeviceGroup(std::uint32_t id) {
  return status(datastore::Delete(db_, datastore::DeviceGroupFamily(), id));
}
syncer::Status StoreData::DeleteEntityAccessLevel(std::uint32_t id) {
  return status(datastore::Delete(db_, datastore::EntityAccessLevelFamily(), id));
}
// Goes to a function of its own, since the group is only marked and still turns up in
// GetUserGroups afterwards.
syncer::Status StoreData::DeleteSoftUserGroup(std::uint32_t id) {
  return status(datastore::DeleteSoftUserGroup(db_, id));
}
syncer::Status StoreData::DeleteUser(std::uint32_t id) { return status(datastore::DeleteUser(db_, id)); }
syncer::Status StoreData::DeleteUserCompany(std::uint32_t id) {
  return status(datastore::Delete(db_, datastore::UserCompanyFamily(), id));
}
syncer::Status StoreData::DeleteUserCompanyCategory(std::uint32_t id) {
  return status(datastore::Delete(db_, datastore::UserCompanyCategoryFamily(), id));
}
syncer::Status StoreData::DeleteUserCompanyContract(std::uint32_t id) {
  return status(datastore::Delete(db_, datastore::UserCompanyContractFamily(), id));
}
syncer::Status StoreData::DeleteUserCompanyPlace(std::uint32_t id) {
  return status(datastore::Delete(db_, datastore::UserCompanyPlaceFamily(), id));
}
// Removes the group itself, unlike DeleteSoftUserGroup. It also works on a group that was marked
// before.
syncer::Status StoreData::DeleteUserGroup(std::uint32_t id) {
  return status(datastore::Delete(db_, datastore::UserGroupFamily(), id));
}
// The id is the user's. The user stays and is still listed by GetUserPhotos, with an empty
// thumbnail.
syncer::Status StoreData::DeleteUserPhoto(std::uint32_t id) { return status(datastore::DeleteUserPhoto(db_, id)); }
// Ends the user's validity but keeps the record; DeleteUser is the call that removes it.
syncer::Status StoreData::ExpireUser(std::uint32_t id) { return status(datastore::ExpireUser(db_, id)); }

// --- Lists ---

syncer::Result<syncer::List<rm::AccessLevel>> StoreData::GetAccessLevels(const rm::Query& query) {
  return list(datastore::List<Rurove::model::AccessLevel>(db_, datastore::AccessLevelFamily(), query));
}
syncer::Result<syncer::List<rm::DeviceGroup>> StoreData::GetDeviceGroups(const rm::Query& query) {
  return list(datastore::List<Rurove::model::DeviceGroup>(db_, datastore::DeviceGroupFamily(), query));
}
// Devices come from a function of their own, not from the generic List; it answers the same kind
// of page, so the conversion is shared.
syncer::Result<syncer::List<rm::Device>> StoreData::GetDevices(const rm::Query& query) {
  return list(datastore::GetDevices(db_, query));
}
syncer::Result<syncer::List<rm::EntityAccessLevel>> StoreData::GetEntityAccessLevels(const rm::Query& query) {
  return list(datastore::List<Rurove::model::EntityAccessLevel>(db_, datastore::EntityAccessLevelFamily(), query));
}
syncer::Result<syncer::List<rm::UserCompany>> StoreData::GetUserCompanies(const rm::Query& query) {
  return list(datastore::List<Rurove::model::UserCompany>(db_, datastore::UserCompanyFamily(), query));
}
syncer::Result<syncer::List<rm::UserCompanyCategory>> StoreData::GetUserCompanyCategories(const rm::Query& query) {
  return list(datastore::List<Rurove::model::UserCompanyCategory>(db_, datastore::UserCompanyCategoryFamily(), query));
}
syncer::Result<syncer::List<rm::UserCompanyContract>> StoreData::GetUserCompanyContracts(const rm::Query& query) {
  return list(datastore::List<Rurove::model::UserCompanyContract>(db_, datastore::UserCompanyContractFamily(), query));
}
syncer::Result<syncer::List<rm::UserCompanyPlace>> StoreData::GetUserCompanyPlaces(const rm::Query& query) {
  return list(datastore::List<Rurove::model::UserCompanyPlace>(db_, datastore::UserCompanyPlaceFamily(), query));
}
syncer::Result<syncer::List<rm::UserGroup>> StoreData::GetUserGroups(const rm::Query& query) {
  return list(datastore::List<Rurove::model::UserGroup>(db_, datastore::UserGroupFamily(), query));
}
// A photo has no record type of its own: it travels as a user with the thumbnail set, so this list
// has the same element type as GetUsers but goes through the photo family.
syncer::Result<syncer::List<rm::User>> StoreData::GetUserPhotos(const rm::Query& query) {
  return list(datastore::List<Rurove::model::User>(db_, datastore::UserPhotoFamily(), query));
}
// Users are read by their own function; the records it gives carry the ids and names of the user's
// groups.
syncer::Result<syncer::List<rm::User>> StoreData::GetUsers(const rm::Query& query) {
  return list(datastore::GetUsers(db_, query));
}

// --- Creates ---

syncer::Result<rm::AccessLevel> StoreData::SetAccessLevel(const rm::AccessLevel& r) {
  // Leaving out the id makes this a create; UpdateAccessLevel makes the same call with one. The
  // other kinds written through WriteRecord follow the same pairing.
  return record(datastore::WriteRecord(db_, datastore::AccessLevelFamily(), r));
}
syncer::Result<rm::Device> StoreData::SetDevice(const rm::Device& r) {
  // The empty id asks for a create. UpdateDevice calls the same function with the id filled in, so
  // a change to that function affects both.
  return record(datastore::CreateOrUpdateDevice(db_, r, std::nullopt));
}
syncer::Result<rm::DeviceGroup> StoreData::SetDeviceGroup(const rm::DeviceGroup& r) {
  return record(datastore::WriteRecord(db_, datastore::DeviceGroupFamily(), r));
}
syncer::Result<rm::EntityAccessLevel> StoreData::SetEntityAccessLevel(const rm::EntityAccessLevel& r) {
  return record(datastore::CreateOrUpdateEntityAccessLevel(db_, r, std::nullopt));
}
// Success with an empty optional, not an error, so the caller can tell that no card was kept
// without taking it for a failure. The parameters are unnamed because neither is used.
syncer::Result<std::optional<Rurivuruz::model::Tag>> StoreData::SetIdentificationCard(std::string_view,
                                                                                      const Rurivuruz::model::Tag&) {
  // Cards live in the biometric identity service, not in this store.
  return std::optional<Rurivuruz::model::Tag>{};
}
// With no id there is no earlier PIN to read, so a PIN in the stored record is noted for the
// operator.
syncer::Result<rm::User> StoreData::SetUser(const rm::User& r) { return record(WriteSyncedUser(db_, r, std::nullopt)); }
syncer::Result<rm::UserCompany> StoreData::SetUserCompany(const rm::UserCompany& r) {
  return record(datastore::CreateOrUpdateUserCompany(db_, r, std::nullopt));
}
syncer::Result<rm::UserCompanyCategory> StoreData::SetUserCompanyCategory(const rm::UserCompanyCategory& r) {
  return record(datastore::WriteRecord(db_, datastore::UserCompanyCategoryFamily(), r));
}
syncer::Result<rm::UserCompanyContract> StoreData::SetUserCompanyContract(const rm::UserCompanyContract& r) {
  return record(datastore::WriteRecord(db_, datastore::UserCompanyContractFamily(), r));
}
syncer::Result<rm::UserCompanyPlace> StoreData::SetUserCompanyPlace(const rm::UserCompanyPlace& r) {
  return record(datastore::WriteRecord(db_, datastore::UserCompanyPlaceFamily(), r));
}
syncer::Result<rm::UserGroup> StoreData::SetUserGroup(const rm::UserGroup& r) {
  return record(datastore::WriteRecord(db_, datastore::UserGroupFamily(), r));
}
// The refusal comes from the datastore function; this line only translates it. Photos are written
// through UpdateUserPhoto.
syncer::Result<rm::User> StoreData::SetUserPhoto(const rm::User& r) { return record(datastore::SetUserPhoto(db_, r)); }

// --- Updates ---

syncer::Result<rm::AccessLevel> StoreData::UpdateAccessLevel(const rm::AccessLevel& r, std::uint32_t id) {
  return record(datastore::WriteRecord(db_, datastore::AccessLevelFamily(), r, id));
}
syncer::Result<rm::Device> StoreData::UpdateDevice(const rm::Device& r, std::uint32_t id) {
  // The plain number becomes a filled optional, which is what tells this call apart from the
  // create.
  return record(datastore::CreateOrUpdateDevice(db_, r, id));
}
syncer::Result<rm::DeviceGroup> StoreData::UpdateDeviceGroup(const rm::DeviceGroup& r, std::uint32_t id) {
  return record(datastore::WriteRecord(db_, datastore::DeviceGroupFamily(), r, id));
}
syncer::Result<rm::EntityAccessLevel> StoreData::UpdateEntityAccessLevel(const rm::EntityAccessLevel& r,
                                                                         std::uint32_t id) {
  return record(datastore::CreateOrUpdateEntityAccessLevel(db_, r, id));
}
// Takes the path that looks at the stored user first, so an update that brings the same PIN again
// does not take over the note of whoever set it.
syncer::Result<rm::User> StoreData::UpdateUser(const rm::User& r, std::uint32_t id) {
  return record(WriteSyncedUser(db_, r, id));
}
syncer::Result<rm::UserCompany> StoreData::UpdateUserCompany(const rm::UserCompany& r, std::uint32_t id) {
  return record(datastore::CreateOrUpdateUserCompany(db_, r, id));
}
syncer::Result<rm::UserCompanyCategory> StoreData::UpdateUserCompanyCategory(const rm::UserCompanyCategory& r,
                                                                             std::uint32_t id) {
  return record(datastore::WriteRecord(db_, datastore::UserCompanyCategoryFamily(), r, id));
}
syncer::Result<rm::UserCompanyContract> StoreData::UpdateUserCompanyContract(const rm::UserCompanyContract& r,
                                                                             std::uint32_t id) {
  return record(datastore::WriteRecord(db_, datastore::UserCompanyContractFamily(), r, id));
}
syncer::Result<rm::UserCompanyPlace> StoreData::UpdateUserCompanyPlace(const rm::UserCompanyPlace& r,
                                                                       std::uint32_t id) {
  return record(datastore::WriteRecord(db_, datastore::UserCompanyPlaceFamily(), r, id));
}
syncer::Result<rm::UserGroup> StoreData::UpdateUserGroup(const rm::UserGroup& r, std::uint32_t id) {
  return record(datastore::WriteRecord(db_, datastore::UserGroupFamily(), r, id));
}
// The id is that of the user who gets the picture; the record passed in need not carry an id or a
// code.
syncer::Result<rm::User> StoreData::UpdateUserPhoto(const rm::User& r, std::uint32_t id) {
  return record(datastore::CreateOrUpdateUserPhoto(db_, r, id));
}

}  // namespace datastore

/*
 * Implements the in-memory store and the log capture that the tests use. Each store operation here
 * first goes through Call, which logs it and says whether it is set to fail; only then is a table
 * touched, so a failed call is logged but changes no row. The list, create and update operations
 * are thin wrappers that pair an operation name with a table and hand both to ListOf, Create or
 * Update. LogCapture points the process logger at a temporary file for its lifetime and reads the
 * file back on demand.
 */
#include "pkg/sync/testing.h"

#include <utility>

#include "pkg/config/logger.h"
#include "pkg/config/logger_internal.h"

namespace syncer::testing {
namespace {

// A fixed stamp for ExpireUser and DeleteSoftUserGroup: tests compare it, never the clock.
constexpr std::int64_t kStamp = 1600000000;

}  // namespace

// The counter belongs to the test and must outlive the store. It lets a test see that a store it
// handed over was destroyed.
Memory::~Memory() {
  if (closed_ != nullptr) ++*closed_;
}

std::vector<std::string> Memory::Writes() const {
  std::vector<std::string> out;
  // Goes by the name alone: an operation is a read if it begins with "Get". Failed writes are
  // included, since they are logged too.
  for (const std::string& c : calls)
    if (!c.starts_with("Get")) out.push_back(c);
  return out;
}

// The name must match the operation's own, because Fail and the expected logs compare it as text.
// With detail "C1", SetUser is logged as "SetUser C1" and fails if either "SetUser" or "SetUser
// C1" was given to Fail. A list has no detail, so only its bare name can match.
bool Memory::Call(std::string_view operation, std::string_view detail) {
  std::string call(operation);
  if (!detail.empty()) {
    call += ' ';
    call += detail;
  }
  calls.push_back(call);
  // The failure set has a transparent comparison, so the string_view is looked up without building
  // a string. Entries are not removed, so a failure repeats on later calls.
  return !failures_.contains(operation) && !failures_.contains(call);
}

Status Memory::Failed(std::string_view operation) const {
  return std::unexpected(Error(std::string(operation) + " failed"));
}

// The wrappers drop the query before coming here, so limits and filters have no effect and the
// whole table is answered.
template <class M>
Result<List<M>> Memory::ListOf(std::string_view operation, const Table<M>& table) {
  if (!Call(operation)) return std::unexpected(Failed(operation).error());
  List<M> out{table.All(), 0, {}};
  // A test may set a total that differs from the rows given, for example 10 with 2 rows, to
  // imitate a list that reports more than it returns.
  out.total = table.total.value_or(static_cast<std::int32_t>(out.data.size()));
  return out;
}

// Adds without looking for the same code, so two creates of C1 give two rows. A duplicate made by
// the code under test therefore shows up in the table.
template <class M>
Result<M> Memory::Create(std::string_view operation, Table<M>& table, const M& record) {
  if (!Call(operation, record.code())) return std::unexpected(Failed(operation).error());
  return table.Add(record);
}

// The row is found by id; the record's code serves only for the log and for matching failures.
// UpdateUser with code C2 and id 21 is logged as "UpdateUser C2" and replaces row 21.
template <class M>
Result<M> Memory::Update(std::string_view operation, Table<M>& table, const M& record, std::uint32_t id) {
  if (!Call(operation, record.code())) return std::unexpected(Failed(operation).error());
  auto it = table.rows.find(id);
  if (it == table.rows.end()) return std::unexpected(Error("no row " + std::to_string(id)));
  it->second = record;
  // The whole record was just overwritten, including its id, which may come from another store.
  // Without this the row would disagree with its key in the map.
  it->second.set_id(id);
  return it->second;
}

// The row stays in the table with its stamp, so GetUserGroups still lists it after the delete.
Status Memory::DeleteSoftUserGroup(std::uint32_t id) {
  if (!Call("DeleteSoftUserGroup", std::to_string(id))) return Failed("DeleteSoftUserGroup");
  auto it = user_groups.rows.find(id);
  if (it == user_groups.rows.end()) return std::unexpected(Error("no row " + std::to_string(id)));
  it->second.mutable_deleted_at()->set_seconds(kStamp);
  return {};
}

Status Memory::DeleteUserPhoto(std::uint32_t id) {
  if (!Call("DeleteUserPhoto", std::to_string(id))) return Failed("DeleteUserPhoto");
  // Erasing an id that is not there does nothing and still succeeds, while the group delete and
  // ExpireUser answer "no row" for an unknown id.
  photos.rows.erase(id);
  return {};
}

Status Memory::ExpireUser(std::uint32_t id) {
  if (!Call("ExpireUser", std::to_string(id))) return Failed("ExpireUser");
  auto it = users.rows.find(id);
  if (it == users.rows.end()) return std::unexpected(Error("no row " + std::to_string(id)));
  // Expiring only sets the end date; the user remains in the table and in later lists.
  it->second.mutable_date_end()->set_seconds(kStamp);
  return {};
}

Result<List<rm::DeviceGroup>> Memory::GetDeviceGroups(const rm::Query&) {
  return ListOf("GetDeviceGroups", device_groups);
}
Result<List<rm::UserCompany>> Memory::GetUserCompanies(const rm::Query&) {
  return ListOf("GetUserCompanies", companies);
}
Result<List<rm::UserCompanyCategory>> Memory::GetUserCompanyCategories(const rm::Query&) {
  return ListOf("GetUserCompanyCategories", categories);
}
Result<List<rm::UserCompanyContract>> Memory::GetUserCompanyContracts(const rm::Query&) {
  return ListOf("GetUserCompanyContracts", contracts);
}
Result<List<rm::UserCompanyPlace>> Memory::GetUserCompanyPlaces(const rm::Query&) {
  return ListOf("GetUserCompanyPlaces", places);
}
Result<List<rm::UserGroup>> Memory::GetUserGroups(const rm::Query&) { return ListOf("GetUserGroups", user_groups); }
// Photos are whole user records in their own table with their own ids, so a user added to users
// does not appear here.
Result<List<rm::User>> Memory::GetUserPhotos(const rm::Query&) { return ListOf("GetUserPhotos", photos); }
Result<List<rm::User>> Memory::GetUsers(const rm::Query&) { return ListOf("GetUsers", users); }

Result<rm::DeviceGroup> Memory::SetDeviceGroup(const rm::DeviceGroup& r) {
  return Create("SetDeviceGroup", device_groups, r);
}
Result<rm::User> Memory::SetUser(const rm::User& r) { return Create("SetUser", users, r); }
Result<rm::UserCompany> Memory::SetUserCompany(const rm::UserCompany& r) {
  return Create("SetUserCompany", companies, r);
}
Result<rm::UserCompanyCategory> Memory::SetUserCompanyCategory(const rm::UserCompanyCategory& r) {
  return Create("SetUserCompanyCategory", categories, r);
}
Result<rm::UserCompanyContract> Memory::SetUserCompanyContract(const rm::UserCompanyContract& r) {
  return Create("SetUserCompanyContract", contracts, r);
}
Result<rm::UserCompanyPlace> Memory::SetUserCompanyPlace(const rm::UserCompanyPlace& r) {
  return Create("SetUserCompanyPlace", places, r);
}
// The answer carries the new id, which a caller needs in order to name this group as a parent.
Result<rm::UserGroup> Memory::SetUserGroup(const rm::UserGroup& r) { return Create("SetUserGroup", user_groups, r); }

Result<rm::DeviceGroup> Memory::UpdateDeviceGroup(const rm::DeviceGroup& r, std::uint32_t id) {
  return Update("UpdateDeviceGroup", device_groups, r, id);
}
Result<rm::User> Memory::UpdateUser(const rm::User& r, std::uint32_t id) { return Update("UpdateUser", users, r, id); }
Result<rm::UserCompany> Memory::UpdateUserCompany(const rm::UserCompany& r, std::uint32_t id) {
  return Update("UpdateUserCompany", companies, r, id);
}
Result<rm::UserCompanyCategory> Memory::UpdateUserCompanyCategory(const rm::UserCompanyCategory& r, std::uint32_t id) {
  return Update("UpdateUserCompanyCategory", categories, r, id);
}
Result<rm::UserCompanyContract> Memory::UpdateUserCompanyContract(const rm::UserCompanyContract& r, std::uint32_t id) {
  return Update("UpdateUserCompanyContract", contracts, r, id);
}
Result<rm::UserCompanyPlace> Memory::UpdateUserCompanyPlace(const rm::UserCompanyPlace& r, std::uint32_t id) {
  return Update("UpdateUserCompanyPlace", places, r, id);
}
Result<rm::UserGroup> Memory::UpdateUserGroup(const rm::UserGroup& r, std::uint32_t id) {
  return Update("UpdateUserGroup", user_groups, r, id);
}
// Works on the photos table only: the row of the same id in users is left alone.
Result<rm::User> Memory::UpdateUserPhoto(const rm::User& r, std::uint32_t id) {
  return Update("UpdateUserPhoto", photos, r, id);
}

// The stream is set before the logger is initialised, and the destructor keeps that order, so that
// initialisation meets the new stream.
LogCapture::LogCapture() : file_(std::tmpfile()) {
  config::logdetail::SetConsoleStream(file_);
  config::InitLogger();
}

LogCapture::~LogCapture() {
  // Sets null rather than the stream that was there before, so captures must not be nested. The
  // logger lets go of the file before it is closed.
  config::logdetail::SetConsoleStream(nullptr);
  config::InitLogger();
  if (file_ != nullptr) std::fclose(file_);
}

std::string LogCapture::Text() const {
  if (file_ == nullptr) return {};
  // C requires a flush or a reposition between writing and reading one stream, and the flush also
  // brings out lines still in the buffer.
  std::fflush(file_);
  std::rewind(file_);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
  // Puts the position back at the end, so that the next log line is appended and the stream may be
  // written again after the read.
  std::fseek(file_, 0, SEEK_END);
  return text;
}

// Compares the whole message, not a part of it: "Update id 2" does not match a line saying "Update
// id 21". Without a level the prefix is empty and fits any line.
bool LogCapture::Has(std::string_view message, std::string_view level) const {
  const std::string text = Text();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // "<level>[<seconds>] <message>", the message padded with blanks.
    if (std::size_t at = line.find("] "); at != std::string_view::npos && line.starts_with(level)) {
      // The first "] " closes the seconds field, so a bracket later in the message does no harm.
      // The padding is cut off next, which means a message asked for with trailing blanks cannot
      // match.
      std::string_view m = line.substr(at + 2);
      while (m.ends_with(' ')) m.remove_suffix(1);
      if (m == message) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace syncer::testing

// A family's writes: stamps, ids and the named parameters of a create or an update, and the
// delete.
#include "datastore/family.h"

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include "datastore/columns.h"
#include "datastore/params.h"
#include "datastore/rowlock.h"

namespace datastore {
namespace {

namespace pb = google::protobuf;

// The two stamps of a family that has them, found once per message type.
struct StampFields {
  const pb::FieldDescriptor* created_at = nullptr;
  const pb::FieldDescriptor* updated_at = nullptr;
};

// Gives null for a field that is missing, repeated or of another type, so the caller has one case
// to refuse.
const pb::FieldDescriptor* timestamp_field(const pb::Descriptor* d, const char* name) {
  const pb::FieldDescriptor* fd = d->FindFieldByName(name);
  if (fd == nullptr || fd->is_repeated() || fd->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE ||
      fd->message_type()->full_name() != "google.protobuf.Timestamp")
    return nullptr;
  return fd;
}

void set_timestamp(pb::Message& msg, const pb::FieldDescriptor* fd, std::int64_t seconds) {
  // Getting the mutable submessage also makes the field present, so a time of 0 is still a set
  // field.
  pb::Message* ts = msg.GetReflection()->MutableMessage(&msg, fd);
  const pb::Reflection* r = ts->GetReflection();
  r->SetInt64(ts, ts->GetDescriptor()->FindFieldByName("seconds"), seconds);
  r->SetInt32(ts, ts->GetDescriptor()->FindFieldByName("nanos"), 0);
}

std::int64_t timestamp_seconds(const pb::Message& msg, const pb::FieldDescriptor* fd) {
  const pb::Reflection* r = msg.GetReflection();
  // The stored row's time was NULL, so an update then writes 1970-01-01 00:00:00 as its creation
  // time.
  if (!r->HasField(msg, fd)) return 0;  // the Unix epoch
  const pb::Message& ts = r->GetMessage(msg, fd);
  return ts.GetReflection()->GetInt64(ts, ts.GetDescriptor()->FindFieldByName("seconds"));
}

Status set_id(pb::Message& msg, std::uint64_t id) {
  const pb::FieldDescriptor* fd = msg.GetDescriptor()->FindFieldByName("id");
  if (fd == nullptr || fd->is_repeated())
    return fail(ErrorKind::Conversion, msg.GetDescriptor()->full_name() + " has no id field");
  const pb::Reflection* r = msg.GetReflection();
  switch (fd->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      // Refused rather than cut off: 4294967296 would otherwise turn into id 0.
      if (id > std::numeric_limits<std::uint32_t>::max()) break;
      r->SetUInt32(&msg, fd, static_cast<std::uint32_t>(id));
      return {};
    case pb::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&msg, fd, id); return {};
    case pb::FieldDescriptor::CPPTYPE_INT64:
      if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
      r->SetInt64(&msg, fd, static_cast<std::int64_t>(id));
      return {};
    // Other types, a signed 32-bit id among them, are refused even for a number that would fit.
    default: break;
  }
  return fail(ErrorKind::Conversion,
              "id " + std::to_string(id) + " does not fit the " + msg.GetDescriptor()->full_name() + " id field");
}

}  // namespace

namespace {

// The write alone: `current` is the stored record of an update, null for a create.
Status write_once(Executor& db, const Family& f, google::protobuf::Message& msg, std::optional<std::uint32_t> id,
                  const google::protobuf::Message* current) {
  if (f.stamped) {
    const pb::Descriptor* d = msg.GetDescriptor();
    StampFields st{timestamp_field(d, "created_at"), timestamp_field(d, "updated_at")};
    if (st.created_at == nullptr || st.updated_at == nullptr)
      return fail(ErrorKind::Conversion, d->full_name() + " has no created_at and updated_at");
    const std::int64_t now =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    set_timestamp(msg, st.updated_at, now);
    // The field descriptor comes from `msg`, so `current` must be of the same message type. The
    // message's own created_at is overwritten either way.
    set_timestamp(msg, st.created_at, current != nullptr ? timestamp_seconds(*current, st.created_at) : now);
  }
  if (id && f.update_sets_message_id) {
    if (auto s = set_id(msg, *id); !s) return fail(std::move(s.error()).Wrap(f.texts.create));
  }

  // Values a column cannot hold are refused before any statement is sent.
  if (auto s = CheckColumns(CheckedTables(f), msg); !s) return fail(std::move(s.error()).Wrap(f.texts.create));
  Result<Params> params = WriteParams(msg);
  if (!params) return fail(std::move(params.error()).Wrap(f.texts.create));
  // Set after the message's own parameters, so the row updated is the one the caller named,
  // whatever id the message carries.
  if (id) params->set("id", *id);
  // Runs last, so a family's hook can replace any parameter, the id included.
  if (f.bind != nullptr) {
    if (auto s = f.bind(msg, *params); !s) return fail(std::move(s.error()).Wrap(f.texts.create));
  }

  if (id) {
    std::string sql = f.update_sql + " WHERE id = :id";
    if (auto r = db.ExecNamed(sql, *params); !r) return fail(std::move(r.error()).Wrap(f.texts.create));
    return {};
  }
  auto r = db.ExecNamed(f.insert_sql, *params);
  if (!r) return fail(std::move(r.error()).Wrap(f.texts.create));
  // From here on the insert has run, so these errors carry the text for the new id and not the one
  // for the create. The row may exist although an error is returned.
  if (r->last_insert_id == 0)
    return fail(Error{ErrorKind::Other, "the database gave no id for the new row"}.Wrap(f.texts.created_id));
  if (auto s = set_id(msg, r->last_insert_id); !s) return fail(std::move(s.error()).Wrap(f.texts.created_id));
  return {};
}

}  // namespace

Result<Params> WriteParams(const google::protobuf::Message& msg) {
  BindOptions options;
  // A time the column cannot hold is bound as NULL instead of failing the write; the message
  // itself keeps it.
  options.unheld_timestamps_as_null = true;
  return MessageParams(msg, options);
}

Status Write(Executor& db, const Family& f, google::protobuf::Message& msg, std::optional<std::uint32_t> id,
             const google::protobuf::Message* stored) {
  // A create reads nothing first.
  if (!id) return write_once(db, f, msg, id, nullptr);
  // The caller has already locked and read the row, so no transaction is opened and nothing is
  // read here.
  if (stored != nullptr) return WriteLocked(db, f, msg, *id, stored);
  const std::string context = WithId(f.texts.update, *id);
  // Lock, read and update share one transaction, so no other writer can change the row between
  // reading its creation time and writing it back.
  return db.Write(
      [&](Executor& tx) -> Status {
        // Only an error stops here; the boolean inside is not looked at. A missing row is reported
        // by the read that follows.
        if (auto locked = LockRecord(tx, f, *id, context); !locked) return fail(std::move(locked.error()));
        // A new, empty message of the same type, so that reading the stored row leaves the
        // caller's new values alone.
        std::unique_ptr<pb::Message> current(msg.New());
        if (auto s = detail::ReadOne(tx, f, *id, *current); !s) return fail(std::move(s.error()).Wrap(context));
        return write_once(tx, f, msg, id, current.get());
      },
      context, context);
}

Status WriteLocked(Executor& tx, const Family& f, google::protobuf::Message& msg, std::uint32_t id,
                   const google::protobuf::Message* stored) {
  // Without the stored record the write would take the row for a new one and replace its creation
  // time with the present. An unstamped family needs no record, so null is fine there.
  if (f.stamped && stored == nullptr)
    return fail(Error{ErrorKind::Argument, "a stamped record is written over with its stored record"}.Wrap(
        WithId(f.texts.update, id)));
  return write_once(tx, f, msg, id, stored);
}

Result<bool> LockRecord(Executor& tx, const Family& f, std::uint32_t id, std::string_view context) {
  auto locked = LockRow(tx, detail::FromWord(f.from), id);
  if (!locked) return fail(std::move(locked.error()).Wrap(context));
  return *locked;
}

Status Delete(Executor& db, const Family& f, std::uint32_t id) {
  // The number of rows deleted is not looked at, so an id that has no row succeeds as well.
  if (auto r = db.Exec(f.delete_sql, {Value(id)}); !r)
    return fail(std::move(r.error()).Wrap(WithId(f.texts.remove, id)));
  return {};
}

}  // namespace datastore

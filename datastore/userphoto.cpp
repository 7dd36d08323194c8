/*
 * Writes the thumbnail of an entity row by itself and describes, through a Family built once, how
 * such rows are read. An update does its work inside one db.Write callback: lock, read, swap the
 * thumbnail in the copy read, store it, and hand that copy back. A delete is a single UPDATE, so
 * the row itself stays.
 */
#include "datastore/userphoto.h"

#include <string>
#include <utility>

#include "datastore/entity.h"
#include "datastore/user.h"

namespace datastore {
namespace {

using Rurove::model::User;

constexpr std::string_view kFields[] = {"id", "code", "thumbnail"};
constexpr std::string_view kSearch[] = {"code"};
const KnownNames::Table kTables[] = {AllColumns("entity")};

Family make_family() {
  Family f;
  f.fields = kFields;
  f.from = "FROM entity";
  f.search = kSearch;
  f.known = KnownNames(kTables, kFields);
  f.get_sql = "SELECT entity.id, code, thumbnail FROM entity WHERE entity.id = ?";
  // The writes below store NULL for a cleared photo, so reading must accept it.
  f.scan.nullable = {"thumbnail"};
  f.texts = FamilyTexts::For("user photo", "user photos");
  f.texts.create = "cannot create entity";
  return f;
}

constexpr std::string_view kNotSupported = "SetUserPhoto not suported";

}  // namespace

const Family& UserPhotoFamily() {
  static const Family f = make_family();
  return f;
}

Result<User> SetUserPhoto(Executor&, User) { return fail(ErrorKind::Argument, std::string(kNotSupported)); }

Result<User> CreateOrUpdateUserPhoto(Executor& db, const User& user, std::optional<std::uint32_t> id) {
  if (!id) return fail(ErrorKind::Argument, std::string(kNotSupported));
  const Family& f = UserPhotoFamily();
  const std::string context = WithId("cannot update user photo %d", *id);
  // The answer is the person as stored when the photo is written: read with its row locked.
  Rurove::model::User stored;
  auto s = db.Write(
      [&](Executor& tx) -> Status {
        if (auto locked = LockUser(tx, *id); !locked) return WrapError(locked, context);
        auto got = Get<Rurove::model::User>(tx, UserPhotoFamily(), *id);
        if (!got) return WrapError(got, context);
        stored = std::move(*got);
        stored.set_id(*id);
        // Only the thumbnail is taken from the message; a differing id or code in it has no
        // effect.
        stored.set_thumbnail(user.thumbnail());
        // An empty photo is bound as NULL, not as a zero-length blob, which leaves the row as
        // DeleteUserPhoto would.
        Params p{{"id", *id},
                 {"thumbnail", stored.thumbnail().empty() ? Value(Null{}) : Value(Blob{stored.thumbnail()})}};
        if (auto r = tx.ExecNamed("UPDATE entity SET thumbnail = :thumbnail WHERE id = :id", p); !r)
          return WrapError(r, f.texts.create);
        return {};
      },
      context, context);
  // After a failure `stored` may already hold the new thumbnail, so only the error goes out.
  if (!s) return std::unexpected(std::move(s.error()));
  return stored;
}

Status DeleteUserPhoto(Executor& db, std::uint32_t id) {
  if (auto r = db.Exec("UPDATE entity SET thumbnail = null where id = ?", {Value(id)}); !r)
    return WrapError(r, WithId("cannot delete user photo %d", id));
  return {};
}

}  // namespace datastore

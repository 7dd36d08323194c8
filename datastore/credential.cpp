#include "datastore/credential.h"

#include "datastore/error.h"
#include "datastore/useraccount.h"

namespace datastore {
namespace {

constexpr std::string_view kWriteText = "cannot note the writer of a credential";
constexpr std::string_view kReadText = "cannot get the writers of credentials";

Value Covered(std::optional<std::string_view> covered) { return covered ? Value(*covered) : Value(); }

}  // namespace

Status NoteCredentialWriter(Executor& db, std::uint32_t person, std::string_view kind, std::string_view key,
                            std::uint32_t writer, std::optional<std::string_view> covered) {
  const char* sql =
      db.dialect() == Dialect::SQLite
          ? "INSERT INTO identity_credential (identity_id, kind, credential, writer, covered) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT (identity_id, kind, credential) DO UPDATE SET writer = excluded.writer, "
            "covered = excluded.covered"
          : "INSERT INTO identity_credential (identity_id, kind, credential, writer, covered) VALUES (?, ?, ?, ?, ?) "
            "ON DUPLICATE KEY UPDATE writer = VALUES(writer), covered = VALUES(covered)";
  auto written = db.Exec(sql, {Value(person), Value(kind), Value(key), Value(writer), Covered(covered)});
  if (!written) return WrapError(written, kWriteText);
  return {};
}

Result<CredentialWriters> GetCredentialWriters(Executor& db, std::uint32_t person, bool latest) {
  auto rows = db.Query(latest && db.dialect() == Dialect::MySQL
                           ? "SELECT kind, credential, writer, covered FROM identity_credential "
                             "WHERE identity_id = ? FOR UPDATE"
                           : "SELECT kind, credential, writer, covered FROM identity_credential WHERE identity_id = ?",
                       {Value(person)});
  if (!rows) return WrapError(rows, kReadText);
  CredentialWriters out;
  for (const Row& row : *rows) {
    auto kind = row.required<std::string>("kind");
    if (!kind) return WrapError(kind, kReadText);
    auto credential = row.required<std::string>("credential");
    if (!credential) return WrapError(credential, kReadText);
    auto writer = row.required<std::uint32_t>("writer");
    if (!writer) return WrapError(writer, kReadText);
    auto covered = row.get<std::string>("covered");
    if (!covered) return WrapError(covered, kReadText);
    out.emplace(std::pair{std::move(*kind), std::move(*credential)},
                CredentialNote{.writer = *writer, .covered = std::move(*covered)});
  }
  return out;
}

Status ForgetCredentialWriter(Executor& db, std::uint32_t person, std::string_view kind, std::string_view key) {
  auto removed = db.Exec("DELETE FROM identity_credential WHERE identity_id = ? AND kind = ? AND credential = ?",
                         {Value(person), Value(kind), Value(key)});
  if (!removed) return WrapError(removed, kWriteText);
  return {};
}

Status KeepNotesOf(Executor& db, std::uint32_t person, std::string_view kind, const std::set<std::string>& held) {
  auto rows = db.Query("SELECT credential FROM identity_credential WHERE identity_id = ? AND kind = ?",
                       {Value(person), Value(kind)});
  if (!rows) return WrapError(rows, kReadText);
  for (const Row& row : *rows) {
    auto credential = row.required<std::string>("credential");
    if (!credential) return WrapError(credential, kReadText);
    if (held.contains(*credential)) continue;
    if (auto forgot = ForgetCredentialWriter(db, person, kind, *credential); !forgot) return forgot;
  }
  return {};
}

Status RestampCredentials(Executor& db, std::uint32_t person, std::string_view covered) {
  auto set = db.Exec("UPDATE identity_credential SET covered = ? WHERE identity_id = ? AND kind <> ?",
                     {Value(covered), Value(person), Value(kUnsettledCredentials)});
  if (!set) return WrapError(set, kWriteText);
  return {};
}

Status StampCredential(Executor& db, std::uint32_t person, std::string_view kind, std::string_view key,
                       std::string_view covered) {
  auto set = db.Exec("UPDATE identity_credential SET covered = ? WHERE identity_id = ? AND kind = ? AND credential = ?",
                     {Value(covered), Value(person), Value(kind), Value(key)});
  if (!set) return WrapError(set, kWriteText);
  return {};
}

Status MarkWriting(Executor& db, std::uint32_t person, std::string_view mark, std::int64_t expires) {
  auto marked = db.Exec("INSERT INTO identity_writing (identity_id, mark, expires) VALUES (?, ?, ?)",
                        {Value(person), Value(mark), Value(expires)});
  if (!marked) return WrapError(marked, "cannot mark a person as being written");
  return {};
}

Status EndWriting(Executor& db, std::uint32_t person, std::string_view mark) {
  auto ended = db.Exec("DELETE FROM identity_writing WHERE identity_id = ? AND mark = ?", {Value(person), Value(mark)});
  if (!ended) return WrapError(ended, "cannot end a person's being written");
  return {};
}

Result<bool> BeingWritten(Executor& db, std::uint32_t person) {
  auto rows = db.Query("SELECT 1 AS one FROM identity_writing WHERE identity_id = ? AND expires > ?",
                       {Value(person), Value(UnixNow())});
  if (!rows) return WrapError(rows, "cannot read whether a person is being written");
  return !rows->empty();
}

Result<bool> TakeRemoval(Executor& db, std::uint32_t person, std::string_view mark, std::int64_t expires) {
  constexpr std::string_view kText = "cannot take the removal of a person's credentials";
  auto old =
      db.Exec("DELETE FROM identity_removal WHERE identity_id = ? AND expires <= ?", {Value(person), Value(UnixNow())});
  if (!old) return WrapError(old, kText);
  auto taken = db.Exec(db.dialect() == Dialect::SQLite
                           ? "INSERT OR IGNORE INTO identity_removal (identity_id, mark, expires) VALUES (?, ?, ?)"
                           : "INSERT IGNORE INTO identity_removal (identity_id, mark, expires) VALUES (?, ?, ?)",
                       {Value(person), Value(mark), Value(expires)});
  if (!taken) return WrapError(taken, kText);
  return taken->affected_rows == 1;
}

Status EndRemoval(Executor& db, std::uint32_t person, std::string_view mark) {
  auto ended = db.Exec("DELETE FROM identity_removal WHERE identity_id = ? AND mark = ?", {Value(person), Value(mark)});
  if (!ended) return WrapError(ended, "cannot end the removal of a person's credentials");
  return {};
}

Status MarkUnsettled(Executor& db, std::uint32_t person) {
  return NoteCredentialWriter(db, person, kUnsettledCredentials, "", kOperatorWriter);
}

Result<bool> Unsettled(Executor& db, std::uint32_t person) {
  auto rows = db.Query("SELECT 1 AS one FROM identity_credential WHERE identity_id = ? AND kind = ?",
                       {Value(person), Value(kUnsettledCredentials)});
  if (!rows) return WrapError(rows, kReadText);
  return !rows->empty();
}

Status MarkSettled(Executor& db, std::uint32_t person) {
  return ForgetCredentialWriter(db, person, kUnsettledCredentials, "");
}

}  // namespace datastore

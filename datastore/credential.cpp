#include "datastore/credential.h"

#include "datastore/error.h"

namespace datastore {
namespace {

constexpr std::string_view kWriteText = "cannot note the writer of a credential";
constexpr std::string_view kReadText = "cannot get the writers of credentials";

}  // namespace

Status NoteCredentialWriter(Executor& db, std::uint32_t person, std::string_view kind, std::string_view key,
                            std::uint32_t writer) {
  const char* sql = db.dialect() == Dialect::SQLite
                        ? "INSERT INTO identity_credential (identity_id, kind, credential, writer) VALUES (?, ?, ?, ?) "
                          "ON CONFLICT (identity_id, kind, credential) DO NOTHING"
                        : "INSERT INTO identity_credential (identity_id, kind, credential, writer) VALUES (?, ?, ?, ?) "
                          "ON DUPLICATE KEY UPDATE writer = writer";
  auto written = db.Exec(sql, {Value(person), Value(kind), Value(key), Value(writer)});
  if (!written) return WrapError(written, kWriteText);
  return {};
}

Result<CredentialWriters> GetCredentialWriters(Executor& db, std::uint32_t person, bool latest) {
  auto rows = db.Query(latest && db.dialect() == Dialect::MySQL
                           ? "SELECT kind, credential, writer FROM identity_credential WHERE identity_id = ? FOR UPDATE"
                           : "SELECT kind, credential, writer FROM identity_credential WHERE identity_id = ?",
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
    out.emplace(std::pair{std::move(*kind), std::move(*credential)}, *writer);
  }
  return out;
}

Status ForgetCredentialWriter(Executor& db, std::uint32_t person, std::string_view kind, std::string_view key) {
  auto removed = db.Exec("DELETE FROM identity_credential WHERE identity_id = ? AND kind = ? AND credential = ?",
                         {Value(person), Value(kind), Value(key)});
  if (!removed) return WrapError(removed, kWriteText);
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

#include "datastore/credential.h"

#include "datastore/error.h"
#include "datastore/lease.h"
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
  auto set =
      db.Exec("UPDATE identity_credential SET covered = ? WHERE identity_id = ?", {Value(covered), Value(person)});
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

Status MarkWriting(Executor& db, std::uint32_t person, std::string_view mark, std::string_view holder) {
  auto marked = TakeLeased(db, kWritingRows, person, mark, holder);
  if (!marked) return WrapError(marked, "cannot mark a person as being written");
  return {};
}

Status EndWriting(Executor& db, std::uint32_t person, std::string_view mark) {
  return EndLeased(db, kWritingRows, person, mark);
}

Result<bool> BeingWritten(Executor& db, std::uint32_t person, std::string_view beside, std::string_view but) {
  auto n = LiveCount(db, kWritingRows, person, beside, but);
  if (!n) return WrapError(n, "cannot read whether a person is being written");
  return *n != 0;
}

Result<bool> AwaitNotWritten(Executor& db, std::uint32_t person, std::string_view beside,
                             std::optional<std::chrono::system_clock::time_point> deadline) {
  return AwaitLeased(
      [&]() -> Result<bool> {
        auto written = BeingWritten(db, person, beside);
        if (!written) return std::unexpected(written.error());
        return !*written;
      },
      deadline);
}

Result<bool> TakeRemoval(Executor& db, std::uint32_t person, std::string_view mark, std::string_view holder) {
  return TakeLeased(db, kRemovalRows, person, mark, holder);
}

Status EndRemoval(Executor& db, std::uint32_t person, std::string_view mark) {
  return EndLeased(db, kRemovalRows, person, mark);
}

Result<bool> BeingRemoved(Executor& db, std::uint32_t person, std::string_view beside) {
  auto n = LiveCount(db, kRemovalRows, person, beside);
  if (!n) return WrapError(n, "cannot read whether a person's credentials are being removed");
  return *n != 0;
}

namespace {

constexpr std::string_view kUnsettledText = "cannot note a credential write given up on";

// "<kind> <length of key> <key>" after one another: keys may hold any character.
std::string Encode(const CredentialSet& set) {
  std::string out;
  for (const auto& [kind, key] : set) {
    out += kind;
    out += ' ';
    out += std::to_string(key.size());
    out += ' ';
    out += key;
  }
  return out;
}

std::optional<CredentialSet> Decode(std::string_view text) {
  CredentialSet out;
  while (!text.empty()) {
    const std::size_t a = text.find(' ');
    if (a == std::string_view::npos) return std::nullopt;
    const std::size_t b = text.find(' ', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    std::size_t length = 0;
    for (const char c : text.substr(a + 1, b - a - 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (text.size() - b - 1 < length) return std::nullopt;
    out.emplace(std::string(text.substr(0, a)), std::string(text.substr(b + 1, length)));
    text.remove_prefix(b + 1 + length);
  }
  return out;
}

}  // namespace

Status MarkUnsettled(Executor& db, std::uint32_t person, std::string_view mark, std::string_view holder,
                     std::optional<std::uint32_t> writer, const CredentialSet* before) {
  // No lease, no mark: one that names no living server would be settled by the next at once.
  if (holder.empty())
    return std::unexpected(MakeError(ErrorKind::Argument, std::string(kUnsettledText) + ": the server holds no lease"));
  const std::string_view sql =
      db.dialect() == Dialect::SQLite
          ? "INSERT INTO identity_unsettled (identity_id, mark, holder, writer, began, held_before) "
            "VALUES (?, ?, ?, ?, {now}, ?) ON CONFLICT (identity_id, mark) DO NOTHING"
          : "INSERT IGNORE INTO identity_unsettled (identity_id, mark, holder, writer, began, held_before) "
            "VALUES (?, ?, ?, ?, {now}, ?)";
  std::string text(sql);
  text.replace(text.find("{now}"), 5, StoreNowMs(db.dialect()));
  auto marked = db.Exec(text, {Value(person), Value(mark), Value(holder), writer ? Value(*writer) : Value(),
                               before ? Value(Encode(*before)) : Value()});
  if (!marked) return WrapError(marked, kUnsettledText);
  return {};
}

Result<std::vector<UnsettledWrite>> UnsettledWrites(Executor& db, std::uint32_t person) {
  constexpr std::string_view kText = "cannot read the credential writes given up on";
  auto rows = db.Query("SELECT mark, writer, held_before, " + std::string(StoreNowMs(db.dialect())) +
                           " - began AS age, CASE WHEN " + kUnsettledRows.Live(db.dialect()) +
                           " THEN 1 ELSE 0 END AS live FROM identity_unsettled WHERE identity_id = ?",
                       {Value(person)});
  if (!rows) return WrapError(rows, kText);
  std::vector<UnsettledWrite> out;
  for (const Row& row : *rows) {
    UnsettledWrite w;
    auto mark = row.required<std::string>("mark");
    if (!mark) return WrapError(mark, kText);
    w.mark = std::move(*mark);
    auto writer = row.get<std::uint32_t>("writer");
    if (!writer) return WrapError(writer, kText);
    w.writer = *writer;
    auto before = row.get<std::string>("held_before");
    if (!before) return WrapError(before, kText);
    // An unreadable list is taken as none known: nothing is credited to the writer.
    if (*before) w.before = Decode(**before);
    if (!w.before) w.writer.reset();
    auto live = row.required<std::int64_t>("live");
    if (!live) return WrapError(live, kText);
    w.live = *live != 0;
    auto age = row.required<std::int64_t>("age");
    if (!age) return WrapError(age, kText);
    w.age = std::chrono::milliseconds(*age);
    out.push_back(std::move(w));
  }
  return out;
}

Result<bool> Unsettled(Executor& db, std::uint32_t person) {
  auto rows = db.Query("SELECT 1 AS one FROM identity_unsettled WHERE identity_id = ?", {Value(person)});
  if (!rows) return WrapError(rows, kReadText);
  return !rows->empty();
}

Status MarkSettled(Executor& db, std::uint32_t person, const std::vector<std::string>& marks) {
  for (const std::string& mark : marks)
    if (auto gone = EndLeased(db, kUnsettledRows, person, mark); !gone) return WrapError(gone, kUnsettledText);
  return {};
}

Result<std::vector<std::uint32_t>> LeftUnsettled(Executor& db) {
  auto rows =
      db.Query("SELECT DISTINCT identity_id FROM identity_unsettled WHERE NOT " + kUnsettledRows.Live(db.dialect()));
  if (!rows) return WrapError(rows, "cannot read the people left unsettled");
  std::vector<std::uint32_t> out;
  for (const Row& row : *rows) {
    auto id = row.required<std::uint32_t>("identity_id");
    if (!id) return WrapError(id, "cannot read the people left unsettled");
    out.push_back(*id);
  }
  return out;
}

}  // namespace datastore

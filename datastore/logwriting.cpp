#include "datastore/logwriting.h"

#include <string_view>
#include <utility>

#include "datastore/lease.h"
#include "pkg/config/logger.h"

namespace datastore {

Result<LogWriting> LogWriting::Begin(Pool& pool, const std::function<Result<std::string>()>& holder) {
  constexpr std::string_view kText = "cannot note the write of logs for the other nodes";
  LogWriting mark;
  auto clustered = pool.Clustered();
  if (!clustered) return std::unexpected(std::move(clustered.error()));
  if (!*clustered) return mark;
  auto who = holder();
  if (!who) return WrapError(who, kText);
  std::uint64_t id = 0;
  // A write of its own, run again after a clash with another node's.
  auto taken = pool.Write(
      [&](Executor& tx) -> Status {
        auto put = tx.Exec("INSERT INTO log_writing (holder) VALUES (?)", {Value(*who)});
        if (!put) return std::unexpected(std::move(put.error()));
        id = put->last_insert_id;
        return {};
      },
      kText, kText);
  if (!taken) return std::unexpected(std::move(taken.error()));
  mark.pool_ = &pool;
  mark.id_ = id;
  return mark;
}

LogWriting::LogWriting(LogWriting&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), id_(std::exchange(other.id_, 0)) {}

LogWriting& LogWriting::operator=(LogWriting&& other) noexcept {
  if (this != &other) {
    End();
    pool_ = std::exchange(other.pool_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void LogWriting::End() {
  if (pool_ == nullptr) return;
  Pool& pool = *std::exchange(pool_, nullptr);
  const std::uint64_t id = std::exchange(id_, 0);
  auto ended = pool.Write(
      [id](Executor& tx) -> Status {
        auto gone = tx.Exec("DELETE FROM log_writing WHERE id = ?", {Value(id)});
        if (!gone) return std::unexpected(std::move(gone.error()));
        return {};
      },
      "cannot end the note of a write of logs", "cannot end the note of a write of logs");
  if (!ended) config::log.Warn("the note of a write of logs stays until the server's lease ends: ", ended.error().text);
}

namespace {

Result<std::uint64_t> livingMark(Executor& db, std::string_view which) {
  constexpr std::string_view kText = "cannot read which writes of logs are running";
  auto row = db.QueryRow("SELECT " + std::string(which) + "(id) AS id FROM log_writing WHERE " +
                         kLogWritingRows.Live(db.dialect()));
  if (!row) return WrapError(row, kText);
  auto id = row->get<std::int64_t>("id");
  if (!id) return WrapError(id, kText);
  return static_cast<std::uint64_t>(id->value_or(0));
}

}  // namespace

Result<std::uint64_t> NewestLogWriting(Executor& db) { return livingMark(db, "MAX"); }

Result<std::uint64_t> OldestLogWriting(Executor& db) { return livingMark(db, "MIN"); }

}  // namespace datastore

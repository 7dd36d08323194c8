#include "datastore/logwriting.h"

#include <string_view>
#include <utility>

#include "datastore/lease.h"
#include "pkg/config/logger.h"

namespace datastore {

LogWrites::LogWrites(Pool& pool, std::function<Result<std::string>()> holder, bool everywhere)
    : pool_(pool), holder_(std::move(holder)), everywhere_(everywhere) {}

Result<LogWrites::Held> LogWrites::Begin() {
  constexpr std::string_view kText = "cannot note the write of logs for the other nodes";
  Held held;
  auto clustered = pool_.Clustered();
  if (!clustered) return std::unexpected(std::move(clustered.error()));
  if (!*clustered && !everywhere_) return held;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!current_ || now - current_->taken >= kLogMarkSpan) {
    // The one before ends with the last write under it; the writes from now on wait for this
    // one's commit, a moment.
    auto who = holder_();
    if (!who) return WrapError(who, kText);
    std::uint64_t id = 0;
    // A write of its own, run again after a clash with another node's.
    auto taken = pool_.Write(
        [&](Executor& tx) -> Status {
          auto put = tx.Exec("INSERT INTO log_writing (holder) VALUES (?)", {Value(*who)});
          if (!put) return std::unexpected(std::move(put.error()));
          id = put->last_insert_id;
          return {};
        },
        "cannot start transaction", "cannot commit transaction");
    if (!taken) return WrapError(taken, kText);
    current_ = std::make_shared<Mark>(Mark{id, 0, now});
  }
  ++current_->writes;
  held.writes_ = this;
  held.mark_ = current_;
  return held;
}

void LogWrites::Release(const std::shared_ptr<Mark>& mark) {
  {
    std::lock_guard lock(mutex_);
    if (--mark->writes > 0) return;
    // No write under it: it ends, and the next write takes a new one.
    if (current_ == mark) current_.reset();
  }
  EndMark(mark->id);
}

void LogWrites::EndMark(std::uint64_t id) {
  auto ended = pool_.Write(
      [id](Executor& tx) -> Status {
        auto gone = tx.Exec("DELETE FROM log_writing WHERE id = ?", {Value(id)});
        if (!gone) return std::unexpected(std::move(gone.error()));
        return {};
      },
      "cannot start transaction", "cannot commit transaction");
  if (!ended) config::log.Warn("the note of a write of logs stays until the server's lease ends: ", ended.error().text);
}

LogWrites::Held::Held(Held&& other) noexcept
    : writes_(std::exchange(other.writes_, nullptr)), mark_(std::move(other.mark_)) {}

LogWrites::Held& LogWrites::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    End();
    writes_ = std::exchange(other.writes_, nullptr);
    mark_ = std::move(other.mark_);
  }
  return *this;
}

void LogWrites::Held::End() {
  if (writes_ == nullptr) return;
  LogWrites* writes = std::exchange(writes_, nullptr);
  std::shared_ptr<Mark> mark = std::move(mark_);
  writes->Release(mark);
}

std::uint64_t LogWrites::Held::id() const { return mark_ ? mark_->id : 0; }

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

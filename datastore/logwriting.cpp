/*
 * Keeps a committed row in log_writing while log writes of this process run under it. Begin joins
 * the current mark or commits a new one, and the Held it returns counts as one write until End
 * gives it back through Release. The mutex guards the current mark and the counts, and an idle
 * mark is ended by whichever of Begin, Release, the Ending thread or the destructor takes charge
 * of it. The two queries at the end read the living marks' ids.
 */
#include "datastore/logwriting.h"

#include <string_view>
#include <utility>

#include "datastore/lease.h"
#include "pkg/config/logger.h"

namespace datastore {

LogWrites::LogWrites(Pool& pool, std::function<Result<std::string>()> holder, bool everywhere)
    : pool_(pool), holder_(std::move(holder)), everywhere_(everywhere) {}

LogWrites::~LogWrites() {
  std::uint64_t left = 0;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that Ending cannot check the flag and then miss the wake-up.
    stopping_ = true;
    if (current_ && current_->writes == 0) left = current_->id;
    current_.reset();
  }
  wake_.notify_all();
  // Ending may be deleting a mark it has already taken out of current_; the join lets that finish.
  if (ender_.joinable()) ender_.join();
  if (left != 0) EndMark(left, false);
}

Result<LogWrites::Held> LogWrites::Begin() {
  constexpr std::string_view kText = "cannot note the write of logs for the other nodes";
  Held held;
  auto clustered = pool_.Clustered();
  if (!clustered) return std::unexpected(std::move(clustered.error()));
  if (!*clustered && !everywhere_) return held;
  std::uint64_t old = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The age runs from before the insert: with a mark taken at 0 ms, a write at 199 ms joins it
    // and one at 200 ms takes a new one.
    if (!current_ || now - current_->taken >= kLogMarkSpan) {
      // The writes from now on wait for this one's commit, a moment.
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
      // The one before ends now, or with the last write under it.
      if (current_ && current_->writes == 0) old = current_->id;
      current_ = std::make_shared<Mark>(Mark{id, 0, now});
      if (!ender_.joinable()) ender_ = std::thread([this] { Ending(); });
      wake_.notify_all();
    }
    ++current_->writes;
    held.writes_ = this;
    held.mark_ = current_;
  }
  if (old != 0) EndMark(old);
  return held;
}

void LogWrites::Release(const std::shared_ptr<Mark>& mark) {
  {
    std::lock_guard lock(mutex_);
    if (--mark->writes > 0) return;
    // The current one is left to the writes that come while it is young (Ending).
    if (current_ == mark) {
      wake_.notify_all();
      return;
    }
  }
  // Reached by the last write under a mark that is no longer current: no new write can join it,
  // and Ending looks at current_ only.
  EndMark(mark->id);
}

void LogWrites::Ending() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!current_) {
      wake_.wait(lock);
      continue;
    }
    const auto due = current_->taken + kLogMarkSpan;
    // Woken by a new mark, or by the last write's end, or once this one is due.
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    if (current_->writes > 0) {
      wake_.wait(lock);
      continue;
    }
    const std::uint64_t id = current_->id;
    current_.reset();
    // Begin and Release need the mutex, so it is not held over the database write; with current_
    // already empty, no write can join the mark being deleted.
    lock.unlock();
    EndMark(id);
    lock.lock();
  }
}

void LogWrites::EndMark(std::uint64_t id, bool say) {
  auto ended = pool_.Write(
      [id](Executor& tx) -> Status {
        auto gone = tx.Exec("DELETE FROM log_writing WHERE id = ?", {Value(id)});
        if (!gone) return std::unexpected(std::move(gone.error()));
        return {};
      },
      "cannot start transaction", "cannot commit transaction");
  if (!ended && say)
    config::log.Warn("the note of a write of logs stays until the server's lease ends: ", ended.error().text);
}

LogWrites::Held::Held(Held&& other) noexcept
    : writes_(std::exchange(other.writes_, nullptr)), mark_(std::move(other.mark_)) {}

LogWrites::Held& LogWrites::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    // The part held so far goes back first; were it overwritten, its mark's count would never
    // reach 0.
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
  // MAX or MIN over no rows gives one row with NULL, hence 0; with living marks 7 and 9 they give
  // 9 and 7.
  return static_cast<std::uint64_t>(id->value_or(0));
}

}  // namespace

Result<std::uint64_t> NewestLogWriting(Executor& db) { return livingMark(db, "MAX"); }

Result<std::uint64_t> OldestLogWriting(Executor& db) { return livingMark(db, "MIN"); }

}  // namespace datastore

#include "datastore/personhold.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "datastore/connection.h"

namespace datastore {

PersonHolds::Held& PersonHolds::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    Release();
    holds_ = other.holds_;
    people_ = std::move(other.people_);
    loose_ = other.loose_;
    other.holds_ = nullptr;
  }
  return *this;
}

void PersonHolds::Held::Release() {
  if (holds_ == nullptr) return;
  {
    std::lock_guard lock(holds_->mutex_);
    if (loose_ != 0) {
      for (const std::uint32_t id : people_) {
        const auto it = holds_->loose_.find(id);
        it->second.erase(loose_);
        if (it->second.empty()) holds_->loose_.erase(it);
      }
      holds_->written_.notify_all();
      // A whole turn may wait for this one.
      holds_->serve();
    } else {
      for (const std::uint32_t id : people_) holds_->held_.erase(id);
      holds_->serve();
    }
  }
  holds_ = nullptr;
  people_.clear();
  loose_ = 0;
}

void PersonHolds::Held::Loosen() {
  if (holds_ == nullptr || loose_ != 0) return;
  // Under the one mutex, so that no holder finds the people neither held nor being written.
  std::lock_guard lock(holds_->mutex_);
  loose_ = ++holds_->loosened_;
  for (const std::uint32_t id : people_) {
    holds_->held_.erase(id);
    holds_->loose_[id].insert(loose_);
  }
  holds_->serve();
}

bool PersonHolds::Held::AwaitEarlier(std::optional<std::chrono::system_clock::time_point> deadline) {
  if (holds_ == nullptr || loose_ == 0) return true;
  std::unique_lock lock(holds_->mutex_);
  const auto first = [&] {
    return std::all_of(people_.begin(), people_.end(),
                       [&](std::uint32_t id) { return *holds_->loose_.at(id).begin() == loose_; });
  };
  if (!deadline) {
    holds_->written_.wait(lock, first);
    return true;
  }
  return holds_->written_.wait_until(lock, *deadline, first);
}

namespace {

bool overlap(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return true;
    if (*i < *j)
      ++i;
    else
      ++j;
  }
  return false;
}

}  // namespace

bool PersonHolds::queued_by(const Waiter& w) const {
  return w.by != 0 && std::any_of(queue_.begin(), queue_.end(), [&](const Waiter* other) {
           return other->by == w.by && overlap(other->people, w.people);
         });
}

void PersonHolds::serve() {
  for (bool joined = true; joined;) {
    std::set<std::uint32_t> wanted;  // by the waiters before the one looked at
    for (auto it = queue_.begin(); it != queue_.end();) {
      Waiter* w = *it;
      const bool free = std::none_of(w->people.begin(), w->people.end(), [&](std::uint32_t id) {
        if (held_.contains(id)) return true;
        // Its turn began before those of the waiters: only a holder keeps it.
        if (w->turn == Turn::kResumed) return false;
        return wanted.contains(id) || (w->turn == Turn::kWhole && loose_.contains(id));
      });
      if (free) {
        held_.insert(w->people.begin(), w->people.end());
        w->granted = true;
        w->wake.notify_one();
        it = queue_.erase(it);
      } else {
        wanted.insert(w->people.begin(), w->people.end());
        ++it;
      }
    }
    joined = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (queued_by(**it)) {
        ++it;
        continue;
      }
      (*it)->pending = false;
      // Moved whole, so that the waiter's place stays valid.
      queue_.splice(queue_.end(), pending_, it++);
      joined = true;
    }
  }
}

std::optional<PersonHolds::Held> PersonHolds::Hold(std::span<const std::uint32_t> people,
                                                   std::optional<std::chrono::system_clock::time_point> deadline,
                                                   std::uint32_t by, Turn turn) {
  // A store write's function may run on another writer's thread, which may hold other people
  // itself or be awaited by their holder: a hold taken there could wait for ever.
  if (Writing()) {
    std::fputs("fatal: a person was held inside a store write's function (datastore::Executor::Write)\n", stderr);
    std::abort();
  }
  Waiter me;
  for (const std::uint32_t id : people)
    if (id != 0) me.people.push_back(id);
  std::sort(me.people.begin(), me.people.end());
  me.people.erase(std::unique(me.people.begin(), me.people.end()), me.people.end());
  me.by = by;
  me.turn = turn;
  // All at once under the one mutex: two callers of overlapping people never hold a part each.
  std::unique_lock lock(mutex_);
  // A resumed write is no new write of its caller: it waits behind none of them.
  me.pending = turn != Turn::kResumed && queued_by(me);
  auto& line = me.pending ? pending_ : queue_;
  const auto at = line.insert(line.end(), &me);
  serve();
  while (!me.granted) {
    if (!deadline) {
      me.wake.wait(lock);
    } else if (me.wake.wait_until(lock, *deadline) == std::cv_status::timeout && !me.granted) {
      (me.pending ? pending_ : queue_).erase(at);
      // Those it kept waiting may go now.
      serve();
      return std::nullopt;
    }
  }
  return Held(this, std::move(me.people));
}

std::size_t PersonHolds::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size() + pending_.size();
}

bool PersonHolds::Written(std::uint32_t person) {
  std::lock_guard lock(mutex_);
  return loose_.contains(person);
}

bool PersonHolds::AwaitWritten(std::uint32_t person, std::optional<std::chrono::system_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  const std::uint64_t before = loosened_;
  const auto ended = [&] {
    const auto it = loose_.find(person);
    return it == loose_.end() || *it->second.begin() > before;
  };
  if (!deadline) {
    written_.wait(lock, ended);
    return true;
  }
  return written_.wait_until(lock, *deadline, ended);
}

}  // namespace datastore

// Connections, leases, transactions and their savepoints.
#include "datastore/connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datastore/bound.h"

namespace datastore {

namespace {
thread_local int writing = 0;  // the write functions this thread is running
}  // namespace

bool Writing() { return writing > 0; }

Error NotStored(Error e) {
  if (Fault(e) && !e.Is(ErrorKind::Unsure) && e.text.find(kNotStored) == std::string::npos)
    e.text += ": " + std::string(kNotStored);
  return e;
}

// Random, so that the writers it met do not meet again in step, growing with the attempts.
bool PauseAfterRace(int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  const auto most = std::chrono::milliseconds(5 << std::min(attempt, 5));
  const auto pause = std::chrono::microseconds(
      std::uniform_int_distribution<std::int64_t>(1000, std::chrono::microseconds(most).count())(random));
  if (const auto end = Waits::End(); end && std::chrono::steady_clock::now() + pause >= *end) return false;
  std::this_thread::sleep_for(pause);
  return true;
}

Status WriteWork::Run(Executor& tx) {
  // A write that throws fails as its own, and the exception goes back to its writer.
  ++writing;
  Status s;
  try {
    s = fn(tx);
  } catch (...) {
    thrown = std::current_exception();
    s = fail(ErrorKind::Other, "the write ended in an exception");
  }
  --writing;
  return s;
}

Status WriteWork::Answer() {
  if (thrown) std::rethrow_exception(thrown);
  // On the writer's own thread: its transaction may have run on another writer's.
  if (!result) Faults::Note(result.error());
  return std::move(result);
}

// Every result is set once the transaction has ended: a write's own failure, or the commit's for
// one that had succeeded (nothing of it stayed).
void Transaction::Run(Connection& conn, WriteWork& first, const std::function<WriteWork*()>& next) {
  if (auto s = conn.Begin(); !s) {
    first.result = std::unexpected(NotStored(std::move(s.error()).Wrap(first.begin_text)));
    return;
  }
  const std::uint64_t faults_before = Faults::Count();
  Transaction tx(conn, conn.dialect());
  std::vector<std::pair<WriteWork*, Status>> ran;
  ran.emplace_back(&first, first.Run(tx));
  bool whole = static_cast<bool>(ran.back().second);
  while (whole) {
    WriteWork* w = next();
    if (!w) break;
    whole = tx.Nest(*w);
    ran.emplace_back(w, std::move(w->result));
  }
  if (Status done = whole ? tx.Commit() : tx.Rollback(); !done || !whole) {
    // A failure of the transaction itself (a commit, a savepoint that cannot be ended) takes
    // every write in it. Named by its first cause: a write that failed so that the database
    // ended the transaction (a full disk) leaves a rollback that can only fail after it.
    // A commit that failed with an answer was rolled back (Commit); one whose answer did not come
    // may have been stored (Unsure).
    Error cause = whole ? NotStored(done.error())
                        : MakeError(ErrorKind::Other, "a savepoint of a write beside it could not be ended");
    if (!whole && !ran.back().second) {
      // What the database met there, when the write's own answer does not hand it on (a full
      // disk under a handler's refusal).
      const Error& first_cause =
          Faults::Count() > faults_before && Faults::Last() != nullptr ? *Faults::Last() : ran.back().second.error();
      cause = NotStored(MakeError(Fault(first_cause) ? first_cause.kind : ErrorKind::Other,
                                  "a write beside it failed: " + first_cause.text, first_cause.code));
    }
    for (auto& [w, s] : ran)
      if (s) s = std::unexpected<Error>(Error(cause).Wrap(w->commit_text));
  }
  for (auto& [w, s] : ran) w->result = std::move(s);
  if (tx.lost_) conn.left_open_ = true;
}

namespace {
std::atomic<std::uint64_t> writes_ended{0};
}  // namespace

std::uint64_t WritesEnded() { return writes_ended.load(std::memory_order_acquire); }

// Each run is the whole write, from its inputs.
Status Connection::Write(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
                         std::string_view commit_text) {
  for (int attempt = 1;; ++attempt) {
    // A race met by any statement of the run ended its transaction, whatever fn made of it.
    const std::uint64_t races = Faults::Races();
    Status s = RunWrite(fn, begin_text, commit_text);
    if (s || attempt == kWriteAttempts || (!Raced(s.error()) && Faults::Races() == races) || !PauseAfterRace(attempt)) {
      writes_ended.fetch_add(1, std::memory_order_acq_rel);
      return s;
    }
  }
}

Status Connection::RunWrite(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
                            std::string_view commit_text) {
  WriteWork mine(fn, begin_text, commit_text);
  Transaction::Run(*this, mine, [] { return static_cast<WriteWork*>(nullptr); });
  return mine.Answer();
}

// ---------------------------------------------------------------------------------------------
// Lease

Lease::Lease(std::shared_ptr<detail::ConnectionHome> home, std::unique_ptr<Connection> conn)
    : home_(std::move(home)), conn_(std::move(conn)) {}

Lease::Lease(Lease&& o) noexcept : home_(std::move(o.home_)), conn_(std::move(o.conn_)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    home_ = std::move(o.home_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (conn_ && home_) home_->give(std::move(conn_), false);
  conn_.reset();
  home_.reset();
}

void Lease::Discard() {
  if (conn_ && home_) home_->give(std::move(conn_), true);
  conn_.reset();
  home_.reset();
}

// ---------------------------------------------------------------------------------------------
// Transaction

namespace {
Error finished() { return MakeError(ErrorKind::Closed, "transaction has already been committed or rolled back"); }
}  // namespace

Result<Transaction> Transaction::Begin(Lease lease) {
  if (auto s = lease->Begin(); !s) return fail(std::move(s.error()));
  const Dialect dialect = lease->dialect();
  return Transaction(std::move(lease), dialect);
}

Transaction::Transaction(Lease lease, Dialect dialect) : lease_(std::move(lease)), dialect_(dialect) {
  conn_ = &*lease_;
}

Transaction::Transaction(Connection& borrowed, Dialect dialect) : conn_(&borrowed), dialect_(dialect) {}

Transaction::Transaction(Transaction&& o) noexcept
    : lease_(std::move(o.lease_)),
      conn_(std::exchange(o.conn_, nullptr)),
      lost_(o.lost_),
      spoiled_(o.spoiled_),
      depth_(o.depth_),
      dialect_(o.dialect_) {}

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    (void)Rollback();
    lease_ = std::move(o.lease_);
    conn_ = std::exchange(o.conn_, nullptr);
    lost_ = o.lost_;
    spoiled_ = o.spoiled_;
    depth_ = o.depth_;
    dialect_ = o.dialect_;
  }
  return *this;
}

Transaction::~Transaction() { (void)Rollback(); }

Result<std::unique_ptr<Statement>> Transaction::Prepare(std::string_view sql) {
  if (!conn_) return fail(finished());
  return conn_->Prepare(sql);
}

Status Transaction::ExecScript(std::string_view script) {
  if (!conn_) return fail(finished());
  return conn_->ExecScript(script);
}

// A connection whose transaction did not end as asked is never handed on.
void Transaction::ended(bool out_of_it) {
  conn_ = nullptr;
  if (!out_of_it) lost_ = true;
  if (!lease_) return;
  if (out_of_it)
    lease_.release();
  else
    lease_.Discard();
}

bool Transaction::Nest(WriteWork& work) {
  const std::string name = "write_" + std::to_string(depth_ + 1);
  if (auto s = ExecScript("SAVEPOINT " + name); !s) {
    work.result = WrapError(s, work.begin_text);
    spoiled_ = true;
    return false;
  }
  ++depth_;
  Status s = work.Run(*this);
  --depth_;
  Status end = s ? ExecScript("RELEASE SAVEPOINT " + name)
                 : ExecScript("ROLLBACK TO SAVEPOINT " + name + "; RELEASE SAVEPOINT " + name);
  if (!end) {
    spoiled_ = true;
    if (s) s = WrapError(end, work.commit_text);
  }
  work.result = std::move(s);
  return static_cast<bool>(end);
}

Status Transaction::Write(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
                          std::string_view commit_text) {
  if (!conn_) return fail(finished());
  WriteWork work(fn, begin_text, commit_text);
  (void)Nest(work);
  return work.Answer();
}

Status Transaction::Commit() {
  if (!conn_) return fail(finished());
  struct Ended {
    ~Ended() { writes_ended.fetch_add(1, std::memory_order_acq_rel); }
  } ended_write;
  if (spoiled_) {
    (void)Rollback();
    return fail(ErrorKind::Other, "the transaction holds part of a write that failed, and was rolled back");
  }
  auto s = conn_->Commit();
  if (!s) {
    // A failed COMMIT can leave the transaction open.
    ended(static_cast<bool>(conn_->Rollback()));
    return s;
  }
  ended(true);
  return {};
}

Status Transaction::Rollback() {
  if (!conn_) return fail(finished());
  auto s = conn_->Rollback();
  ended(static_cast<bool>(s));
  return s;
}

}  // namespace datastore

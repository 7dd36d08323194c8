#include "api/accountrights/remove_stored.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "Rurivuruz/model/identification.pb.h"
#include "api/accountrights/mark.h"
#include "datastore/lease.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "pkg/rurivuruz/conn.h"
#include "pkg/rurivuruz/credentials.h"
#include "pkg/server/status.h"

namespace api::accountrights {

namespace {}  // namespace

grpc::Status RemoveStored(datastore::Executor& db, std::uint32_t person,
                          std::optional<std::chrono::system_clock::time_point> deadline, std::string_view holder,
                          const Drop& drop, std::string_view failure) {
  auto failed = [&](std::string_view cause) { return server::Internal(std::string(failure) + std::string(cause)); };
  const std::string code = std::to_string(person);
  std::string mark;  // the removal's own, once it holds its turn in the store
  auto run = [&](datastore::Executor& tx, std::optional<datastore::Error>& race) -> grpc::Status {
    auto from = [&](const datastore::Error& e) {
      if (datastore::Raced(e)) race = e;
      return failed(e.text);
    };
    // Every remover of the person's credentials, in any process, holds its row here: what is
    // read next is what the service holds, and no other removal moves a position before it is
    // used. No hashing happens inside: a read and removals by position.
    if (auto l = datastore::LockUser(tx, person); !l) return from(l.error());
    auto notes = datastore::GetCredentialWriters(tx, person, true);
    if (!notes) return from(notes.error());
    auto written = datastore::BeingWritten(tx, person, {}, mark);
    if (!written) return from(written.error());
    // One removal after each read of what the service holds, the last of what goes first: the
    // position removed is that of the credential judged, even where another process removes
    // beside this one without the store's lock (SQLite).
    // What the first read found: a credential read later that was not there came from a write
    // beside this removal (another server's, which this transaction's view of the marks may not
    // show yet), and is judged as one.
    std::set<std::pair<std::string_view, std::string>> first;
    for (int bound = -1;; --bound) {
      auto stored = rurivuruz::GetIdentification(code, deadline);
      if (!stored) return failed(stored.error().text());
      if (!*stored) return grpc::Status::OK;
      const Rurivuruz::model::Credentials& c = (*stored)->credentials();
      const bool first_read = bound < 0;
      if (first_read) bound = c.passwords_size() + c.tags_size() + c.fingerprints_size() + 1;
      std::string_view kind;
      std::string key;
      int at = -1;
      auto last = [&](std::string_view k, const auto& entries) -> grpc::Status {
        for (int i = entries.size() - 1; i >= 0 && at < 0; --i) {
          std::string candidate = rurivuruz::CredentialKey(entries.Get(i));
          const bool beside = *written || !first.contains(std::pair{k, candidate});
          const auto noted = notes->find(std::pair{std::string(k), candidate});
          auto gone = drop(k, candidate, noted == notes->end() ? nullptr : &noted->second, beside);
          if (!gone) return failed(gone.error().text);
          if (!*gone) continue;
          kind = k;
          key = std::move(candidate);
          at = i;
        }
        return grpc::Status::OK;
      };
      if (first_read) {
        // Every entry is known before any is judged.
        for (const auto& p : c.passwords()) first.emplace(datastore::kPasswordCredential, rurivuruz::CredentialKey(p));
        for (const auto& t : c.tags()) first.emplace(datastore::kTagCredential, rurivuruz::CredentialKey(t));
        for (const auto& f : c.fingerprints())
          first.emplace(datastore::kFingerprintCredential, rurivuruz::CredentialKey(f));
      }
      if (grpc::Status s = last(datastore::kPasswordCredential, c.passwords()); !s.ok()) return s;
      if (grpc::Status s = last(datastore::kTagCredential, c.tags()); !s.ok()) return s;
      if (grpc::Status s = last(datastore::kFingerprintCredential, c.fingerprints()); !s.ok()) return s;
      // Nothing left to take is the end, however often the credentials changed before.
      if (at < 0) return grpc::Status::OK;
      if (bound == 0) return failed("the credentials changed at every read");
      // One that another process removed first is gone as wanted.
      if (auto removed = rurivuruz::DeleteCredential(code, kind, static_cast<std::uint32_t>(at), deadline);
          !removed && removed.error().status().error_code() != grpc::StatusCode::NOT_FOUND)
        return failed(removed.error().text());
      if (auto forgot = datastore::ForgetCredentialWriter(tx, person, kind, key); !forgot) return from(forgot.error());
      notes->erase(std::pair{std::string(kind), key});
      if (after_each_removal) after_each_removal(person);
    }
  };
  datastore::Executor* pool = db.InTransaction() ? nullptr : &db;
  // Inside the caller's transaction, which holds the person's row (on SQLite, the file).
  if (pool == nullptr) {
    std::optional<datastore::Error> race;
    return run(db, race);
  }
  if (holder.empty()) {
    if (pool->dialect() == datastore::Dialect::SQLite) return failed("the server holds no lease on the store");
    // Without a lease nothing is taken: the person's row alone orders the removal.
    return datastore::WriteAnswered<grpc::Status>(
        *pool, run, [&](const datastore::Error& e) { return failed(e.text); }, "cannot begin", "cannot commit");
  }
  auto made = NewMark();
  if (!made) return failed(made.error().text);
  mark = std::move(*made);
  // The removal takes its turn among the person's removers in every process, then among its
  // writes: marked as one, so that the writes other servers begin after it wait for it
  // (AwaitMarkedWrites; one that marked beside its turn gives way, CredentialWrite::Begin), once
  // those they have at the service have ended. No write beside it moves a position it judged, and
  // none keeps changing what it reads. This process's writes are ordered by its holds.
  auto taken = datastore::AwaitLeased([&] { return datastore::TakeRemoval(*pool, person, mark, holder); }, deadline);
  if (!taken) return failed(taken.error().text);
  if (!*taken) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy));
  auto removal = [&]() -> grpc::Status {
    if (auto marked = datastore::MarkWriting(*pool, person, mark, holder); !marked) return failed(marked.error().text);
    auto quiet = datastore::AwaitNotWritten(*pool, person, holder, deadline);
    if (!quiet) return failed(quiet.error().text);
    if (!*quiet) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy));
    std::optional<datastore::Error> race;
    // On SQLite a transaction would hold the whole file through the service's answers: the turn
    // holds the person instead.
    if (pool->dialect() == datastore::Dialect::SQLite) return run(*pool, race);
    // On MariaDB a transaction of its own (no writer there joins another's): it waits on the
    // service while it holds the person's row.
    return datastore::WriteAnswered<grpc::Status>(
        *pool, run, [&](const datastore::Error& e) { return failed(e.text); }, "cannot begin", "cannot commit");
  };
  const grpc::Status s = removal();
  auto unmarked = datastore::EndWriting(*pool, person, mark);
  auto ended = datastore::EndRemoval(*pool, person, mark);
  if (!s.ok()) return s;
  if (!unmarked) return failed(unmarked.error().text);
  if (!ended) return failed(ended.error().text);
  return s;
}

}  // namespace api::accountrights

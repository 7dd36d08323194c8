#include "api/accountrights/rise.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "Rurivuruz/model/fingerprint.pb.h"
#include "Rurivuruz/model/identification.pb.h"
#include "Rurivuruz/model/password.pb.h"
#include "Rurivuruz/model/tag.pb.h"
#include "datastore/credential.h"
#include "datastore/family.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "model/context.h"
#include "pkg/config/logger.h"
#include "pkg/rurivuruz/conn.h"
#include "pkg/rurivuruz/credentials.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/status.h"

namespace api::accountrights {

grpc::Status EndTokens(datastore::Executor& db, std::uint32_t person) {
  // A token of this very second came before the change, and tokens carry whole seconds: the
  // change then takes effect with the next second, and a login after it waits for that second
  // (api/oauth) rather than the change.
  if (auto set = datastore::EndTokensAt(db, person, datastore::UnixNow()); !set) return Internal(set.error());
  return grpc::Status::OK;
}

namespace {

// Whether what `writer` stored may log in with `after`: the operator's jobs hold every right,
// an account's login holds what it holds.
datastore::Result<bool> WriterHolds(datastore::Executor& db, std::uint32_t writer, const Rights& after) {
  if (writer == datastore::kOperatorWriter) return true;
  auto login = PersonRights(db, writer);
  if (!login) return std::unexpected(std::move(login.error()));
  return *login && Within(after, **login);
}

// A mark no other write or removal has: of this process's clock, a place and the system's
// randomness, digested.
datastore::Result<std::string> NewMark() {
  static std::atomic<std::uint64_t> made{0};
  return datastore::Sha256Hex(std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ":" +
                                  std::to_string(++made) + ":" + std::to_string(std::random_device{}()) + ":" +
                                  std::to_string(std::random_device{}()),
                              "cannot make a mark of the store");
}

// How often a remover waiting for another's removal of the same person looks again.
constexpr std::chrono::milliseconds kRemovalPoll{10};

}  // namespace

grpc::Status RemoveStored(datastore::Executor& db, std::uint32_t person,
                          std::optional<std::chrono::system_clock::time_point> deadline, std::string_view holder,
                          const Drop& drop, std::string_view failure) {
  auto failed = [&](std::string_view cause) { return server::Internal(std::string(failure) + std::string(cause)); };
  const std::string code = std::to_string(person);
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
    auto written = datastore::BeingWritten(tx, person);
    if (!written) return from(written.error());
    // One removal after each read of what the service holds, the last of what goes first: the
    // position removed is that of the credential judged, even where another process removes
    // beside this one without the store's lock (SQLite).
    for (int bound = -1;; --bound) {
      auto stored = rurivuruz::GetIdentification(code, deadline);
      if (!stored) return failed(stored.error().text());
      if (!*stored) return grpc::Status::OK;
      const Rurivuruz::model::Credentials& c = (*stored)->credentials();
      if (bound < 0) bound = c.passwords_size() + c.tags_size() + c.fingerprints_size() + 1;
      if (bound == 0) return failed("the credentials changed at every read");
      std::string_view kind;
      std::string key;
      int at = -1;
      auto last = [&](std::string_view k, const auto& entries) -> grpc::Status {
        for (int i = entries.size() - 1; i >= 0 && at < 0; --i) {
          std::string candidate = rurivuruz::CredentialKey(entries.Get(i));
          const auto noted = notes->find(std::pair{std::string(k), candidate});
          auto gone = drop(k, candidate, noted == notes->end() ? nullptr : &noted->second, *written);
          if (!gone) return failed(gone.error().text);
          if (!*gone) continue;
          kind = k;
          key = std::move(candidate);
          at = i;
        }
        return grpc::Status::OK;
      };
      if (grpc::Status s = last(datastore::kPasswordCredential, c.passwords()); !s.ok()) return s;
      if (grpc::Status s = last(datastore::kTagCredential, c.tags()); !s.ok()) return s;
      if (grpc::Status s = last(datastore::kFingerprintCredential, c.fingerprints()); !s.ok()) return s;
      if (at < 0) return grpc::Status::OK;
      // One that another process removed first is gone as wanted.
      if (auto removed = rurivuruz::DeleteCredential(code, kind, static_cast<std::uint32_t>(at), deadline);
          !removed && removed.error().status().error_code() != grpc::StatusCode::NOT_FOUND)
        return failed(removed.error().text());
      if (auto forgot = datastore::ForgetCredentialWriter(tx, person, kind, key); !forgot) return from(forgot.error());
      notes->erase(std::pair{std::string(kind), key});
    }
  };
  datastore::Executor* pool = db.InTransaction() ? nullptr : &db;
  // Inside the caller's transaction, which holds the person's row (on SQLite, the file).
  if (pool == nullptr) {
    std::optional<datastore::Error> race;
    return run(db, race);
  }
  // On SQLite a transaction would hold the whole file through the service's answers: the
  // removers of one person take their turns by a row of their own instead.
  if (pool->dialect() == datastore::Dialect::SQLite) {
    auto mark = NewMark();
    if (!mark) return failed(mark.error().text);
    if (holder.empty()) return failed("the server holds no lease on the store");
    for (;;) {
      auto taken = datastore::TakeRemoval(*pool, person, *mark, holder);
      if (!taken) return failed(taken.error().text);
      if (*taken) break;
      if (deadline && std::chrono::system_clock::now() + kRemovalPoll >= *deadline)
        return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy));
      std::this_thread::sleep_for(kRemovalPoll);
    }
    std::optional<datastore::Error> race;
    const grpc::Status s = run(*pool, race);
    if (auto ended = datastore::EndRemoval(*pool, person, *mark); !ended && s.ok()) return failed(ended.error().text);
    return s;
  }
  // On MariaDB a transaction of its own (no writer there joins another's): it waits on the
  // service while it holds the person's row.
  return datastore::WriteAnswered<grpc::Status>(
      *pool, run, [&](const datastore::Error& e) { return failed(e.text); }, "cannot begin", "cannot commit");
}

result::Kept<bool, grpc::Status> Settle(datastore::Store& store,
                                        std::optional<std::chrono::system_clock::time_point> deadline,
                                        std::uint32_t person) {
  datastore::Pool& db = store.db();
  auto writes = datastore::UnsettledWrites(db, person);
  if (!writes) return std::unexpected(Internal(writes.error()));
  if (writes->empty()) return false;
  // A write of any process is at the service: what has no writer yet may be its, and the
  // settling waits for a write with none beside it.
  auto written = datastore::BeingWritten(db, person);
  if (!written) return std::unexpected(Internal(written.error()));
  if (*written) return false;
  auto holder = store.holder();
  if (!holder) return std::unexpected(Internal(holder.error()));
  constexpr std::string_view kFailure = "cannot read back the credentials of a write given up on: ";
  // The writers whose writes given up on would still be allowed now: what each supplied anew is
  // theirs, as their own store write would have noted it.
  std::vector<const datastore::UnsettledWrite*> creditors;
  for (const datastore::UnsettledWrite& w : *writes) {
    if (!w.writer || !w.before) continue;
    auto covers = WriterCovers(db, *w.writer, person);
    if (!covers) return std::unexpected(Internal(covers.error()));
    if (*covers) creditors.push_back(&w);
  }
  if (!creditors.empty()) {
    auto stored = rurivuruz::GetIdentification(std::to_string(person), deadline);
    if (!stored) return std::unexpected(server::Internal(std::string(kFailure) + stored.error().text()));
    // Each by its own key: a key a note was kept under before names no credential of its own,
    // and is never credited.
    const datastore::CredentialSet now = *stored ? OwnKeys(**stored) : datastore::CredentialSet();
    const grpc::Status noted = datastore::WriteAnswered<grpc::Status>(
        db,
        [&](datastore::Executor& tx, std::optional<datastore::Error>& race) -> grpc::Status {
          auto from = [&](const datastore::Error& e) {
            if (datastore::Raced(e)) race = e;
            return Internal(e);
          };
          if (auto l = datastore::LockUser(tx, person); !l) return from(l.error());
          auto notes = datastore::GetCredentialWriters(tx, person, true);
          if (!notes) return from(notes.error());
          auto login = PersonRights(tx, person);
          if (!login) return from(login.error());
          const std::string stamp = RightsStamp(*login);
          for (const auto& credential : now) {
            if (notes->contains(credential)) continue;
            // The last of the writes that did not find it held before supplied it.
            for (auto c = creditors.rbegin(); c != creditors.rend(); ++c) {
              if ((*c)->before->contains(credential)) continue;
              if (auto n = datastore::NoteCredentialWriter(tx, person, credential.first, credential.second,
                                                           *(*c)->writer, stamp);
                  !n)
                return from(n.error());
              break;
            }
          }
          return grpc::Status::OK;
        },
        [](const datastore::Error& e) { return Internal(e); }, "cannot begin the settling's notes",
        "cannot commit the settling's notes");
    if (!noted.ok()) return std::unexpected(noted);
  }
  bool removed = false;
  bool beside = false;
  grpc::Status s = RemoveStored(
      db, person, deadline, *holder,
      [&](std::string_view, const std::string&, const datastore::CredentialNote* note,
          bool written) -> datastore::Result<bool> {
        beside = beside || written;
        const bool gone = note == nullptr && !written;
        removed = removed || gone;
        return gone;
      },
      kFailure);
  if (!s.ok()) return std::unexpected(s);
  if (beside) return removed;
  // A write whose server died may still land at the service: it stays, to be settled again, for
  // as long as the service may go on with it.
  std::vector<std::string> settled;
  for (const datastore::UnsettledWrite& w : *writes)
    if (w.live || w.age >= kLateWriteBound) settled.push_back(w.mark);
  if (auto marked = datastore::MarkSettled(db, person, settled); !marked)
    return std::unexpected(Internal(marked.error()));
  return removed;
}

void SettleInSteps(datastore::Store& store, std::uint32_t person) {
  const auto until = std::chrono::system_clock::now() + kLateWriteBound;
  const std::uint32_t one[] = {person};
  for (;;) {
    const auto bound = std::chrono::system_clock::now() + rurivuruz::kCallDeadline;
    grpc::Status failed;
    {
      auto held = store.people().Hold(one, bound);
      // Its writers hold it meanwhile, and each settles it first.
      if (!held) return;
      auto settled = Settle(store, bound, person);
      if (settled) return;
      failed = settled.error();
    }
    const auto now = std::chrono::system_clock::now();
    // A step that failed before its bound failed for another reason than time.
    if (now < bound || now >= until) {
      config::log.Error("cannot settle person ", person,
                        " after a credential write given up on: ", failed.error_message());
      return;
    }
  }
}

void SettleLeft(datastore::Store& store) {
  auto left = datastore::LeftUnsettled(store.db());
  if (!left) {
    config::log.Error("cannot settle the writes that servers which died gave up on: ", left.error().text);
    return;
  }
  for (const std::uint32_t person : *left) SettleInSteps(store, person);
}

grpc::Status ClearCredentials(server::Call& call, datastore::Executor& db, std::uint32_t person, const Rights& after) {
  auto failed = [](std::string_view cause) {
    return server::Internal("cannot remove the credentials stored before: " + std::string(cause));
  };
  auto writers = datastore::GetCredentialWriters(db, person, true);
  if (!writers) return failed(writers.error().text);
  // What a write beside this one stored and has not noted yet is that writer's to judge at its
  // own store write (KeepWritten), and acts for nobody meanwhile: it stays, whichever process
  // writes it.
  const auto* beside = call.values.Get<datastore::PersonHolds*>(model::ContextKey::kPersonHolds);
  const bool unnoted_kept = beside != nullptr && (*beside)->Written(person);
  // Whether each writer's login holds the new rights, read once.
  std::map<std::uint32_t, bool> holds;
  auto kept = [&](const datastore::CredentialNote* note, bool written) -> datastore::Result<bool> {
    if (note == nullptr) return unnoted_kept || written;
    const std::uint32_t writer = note->writer;
    if (const auto known = holds.find(writer); known != holds.end()) return known->second;
    auto held = WriterHolds(db, writer, after);
    if (!held) return std::unexpected(std::move(held.error()));
    return holds[writer] = *held;
  };
  const auto* holder = call.values.Get<std::string>(model::ContextKey::kLeaseHolder);
  grpc::Status removed = RemoveStored(
      db, person, call.deadline, holder != nullptr ? std::string_view(*holder) : std::string_view(),
      [&](std::string_view, const std::string&, const datastore::CredentialNote* note,
          bool written) -> datastore::Result<bool> {
        auto keep = kept(note, written);
        if (!keep) return std::unexpected(std::move(keep.error()));
        return !*keep;
      },
      "cannot remove the credentials stored before: ");
  if (!removed.ok()) return removed;
  // A note of a credential no longer at the service (written over since) goes as well, so that
  // the transaction after this (ClearLogin) finds none it has to act on.
  for (const auto& [credential, note] : *writers) {
    auto keep = kept(&note, false);
    if (!keep) return failed(keep.error().text);
    if (*keep) continue;
    if (auto forgot = datastore::ForgetCredentialWriter(db, person, credential.first, credential.second); !forgot)
      return failed(forgot.error().text);
  }
  std::set<std::uint32_t> cleared;
  if (const auto* before = call.values.Get<std::set<std::uint32_t>>(model::ContextKey::kCredentialsCleared))
    cleared = *before;
  cleared.insert(person);
  call.values.Set(model::ContextKey::kCredentialsCleared, std::move(cleared));
  return grpc::Status::OK;
}

grpc::Status ClearLogin(server::Call& call, datastore::Executor& db, std::uint32_t person, const Rights& after) {
  const auto* cleared = call.values.Get<std::set<std::uint32_t>>(model::ContextKey::kCredentialsCleared);
  bool again = cleared == nullptr || !cleared->contains(person);
  if (!again) {
    // A writer in another process (whose holds are its own) may have noted a credential since
    // the removal before this transaction: its note committed first, so this transaction sees
    // it and removes it too. One whose note comes after this commit is refused by its own
    // transaction (KeepWritten). Only then does the service get a call from inside the
    // transaction.
    auto writers = datastore::GetCredentialWriters(db, person, true);
    if (!writers) return Internal(writers.error());
    for (const auto& [credential, note] : *writers) {
      auto held = WriterHolds(db, note.writer, after);
      if (!held) return Internal(held.error());
      if (!*held) again = true;
    }
  }
  if (again) {
    if (grpc::Status s = ClearCredentials(call, db, person, after); !s.ok()) return s;
  }
  // What stays was judged against the login's new rights: it acts with them from now on,
  // whatever becomes of its writer.
  if (auto stamped = datastore::RestampCredentials(db, person, RightsStamp(after)); !stamped)
    return Internal(stamped.error());
  return EndTokens(db, person);
}

namespace {

// One credential inside a written message: its person, kind and key.
struct Written {
  std::uint32_t person;
  std::string_view kind;
  std::string key;
};

void Collect(const google::protobuf::Message& m, std::uint32_t person, std::vector<Written>& out) {
  namespace pb = google::protobuf;
  const pb::Descriptor* d = m.GetDescriptor();
  if (d == Rurivuruz::model::Password::descriptor()) {
    const auto& password = static_cast<const Rurivuruz::model::Password&>(m);
    out.push_back({person, datastore::kPasswordCredential, rurivuruz::CredentialKey(password)});
    return;
  }
  if (d == Rurivuruz::model::Tag::descriptor()) {
    out.push_back(
        {person, datastore::kTagCredential, rurivuruz::CredentialKey(static_cast<const Rurivuruz::model::Tag&>(m))});
    return;
  }
  if (d == Rurivuruz::model::Fingerprint::descriptor()) {
    out.push_back({person, datastore::kFingerprintCredential,
                   rurivuruz::CredentialKey(static_cast<const Rurivuruz::model::Fingerprint&>(m))});
    return;
  }
  if (d == Rurivuruz::model::Identification::descriptor()) {
    const auto id = rurivuruz::PersonID(static_cast<const Rurivuruz::model::Identification&>(m).code());
    if (id) person = *id;
  }
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) Collect(r->GetRepeatedMessage(m, f, i), person, out);
    } else {
      Collect(r->GetMessage(m, f), person, out);
    }
  }
}

std::vector<Written> CollectWritten(const google::protobuf::Message& written, std::uint32_t person) {
  std::vector<Written> out;
  Collect(written, person, out);
  return out;
}

// Removes again at the service what a refused write had stored there: each credential of the
// person whose key (its content, a password's stored digest among it) is among those written,
// from the last entry down.
[[nodiscard]] grpc::Status Unstore(const server::Call& call, const std::vector<Written>& written) {
  auto failed = [](std::string_view cause) {
    return server::Internal("cannot remove a credential stored beside a change of its person's rights: " +
                            std::string(cause));
  };
  std::set<std::uint32_t> people;
  for (const Written& w : written) people.insert(w.person);
  for (const std::uint32_t person : people) {
    const std::string code = std::to_string(person);
    auto stored = rurivuruz::GetIdentification(code, call.deadline);
    if (!stored) return failed(stored.error().text());
    if (!*stored) continue;
    auto undo = [&](std::string_view kind, const auto& entries) -> grpc::Status {
      for (int i = entries.size() - 1; i >= 0; --i) {
        const std::string key = rurivuruz::CredentialKey(entries.Get(i));
        const auto w = std::find_if(written.begin(), written.end(), [&](const Written& w) {
          return w.person == person && w.kind == kind && w.key == key;
        });
        if (w == written.end()) continue;
        if (auto removed = rurivuruz::DeleteCredential(code, kind, static_cast<std::uint32_t>(i), call.deadline);
            !removed)
          return failed(removed.error().text());
      }
      return grpc::Status::OK;
    };
    const Rurivuruz::model::Credentials& c = (*stored)->credentials();
    if (grpc::Status s = undo(datastore::kPasswordCredential, c.passwords()); !s.ok()) return s;
    if (grpc::Status s = undo(datastore::kTagCredential, c.tags()); !s.ok()) return s;
    if (grpc::Status s = undo(datastore::kFingerprintCredential, c.fingerprints()); !s.ok()) return s;
  }
  return grpc::Status::OK;
}

}  // namespace

datastore::Status NoteWriters(datastore::Executor& db, const google::protobuf::Message& written, std::uint32_t person,
                              std::uint32_t writer) {
  for (const Written& w : CollectWritten(written, person))
    if (auto s = datastore::NoteCredentialWriter(db, w.person, w.kind, w.key, writer); !s) return s;
  return {};
}

datastore::CredentialSet OwnKeys(const Rurivuruz::model::Identification& stored) {
  datastore::CredentialSet out;
  const Rurivuruz::model::Credentials& c = stored.credentials();
  for (const auto& p : c.passwords())
    out.emplace(std::string(datastore::kPasswordCredential), rurivuruz::CredentialKey(p));
  for (const auto& t : c.tags()) out.emplace(std::string(datastore::kTagCredential), rurivuruz::CredentialKey(t));
  for (const auto& f : c.fingerprints())
    out.emplace(std::string(datastore::kFingerprintCredential), rurivuruz::CredentialKey(f));
  return out;
}

datastore::CredentialSet CredentialKeys(const Rurivuruz::model::Identification& stored) {
  datastore::CredentialSet out = OwnKeys(stored);
  // The keys of notes kept from before too, so that such a note stays while its credential does
  // and moves to the credential's own key when next judged.
  for (const auto& p : stored.credentials().passwords())
    out.emplace(std::string(datastore::kPasswordCredential), rurivuruz::NameKey(p));
  for (const auto& f : stored.credentials().fingerprints())
    out.emplace(std::string(datastore::kFingerprintCredential), rurivuruz::LegacyFingerprintKey(f));
  return out;
}

result::Kept<HeldCredentials, grpc::Status> CredentialsHeld(
    std::span<const std::uint32_t> people, std::optional<std::chrono::system_clock::time_point> deadline) {
  HeldCredentials out;
  for (const std::uint32_t id : people) {
    if (out.contains(id)) continue;
    auto stored = rurivuruz::GetIdentification(std::to_string(id), deadline);
    if (!stored)
      return std::unexpected(
          grpc::Status(stored.error().status().error_code() == grpc::StatusCode::DEADLINE_EXCEEDED
                           ? grpc::StatusCode::DEADLINE_EXCEEDED
                           : grpc::StatusCode::INTERNAL,
                       "cannot read the credentials of person " + std::to_string(id) + ": " + stored.error().text()));
    out[id] = *stored ? CredentialKeys(**stored) : datastore::CredentialSet();
  }
  return out;
}

result::Kept<CredentialWrite, grpc::Status> CredentialWrite::Begin(
    datastore::Store& store, std::span<const std::uint32_t> people,
    std::optional<std::chrono::system_clock::time_point> deadline, std::optional<std::uint32_t> writer) {
  CredentialWrite write;
  write.store_ = &store;
  write.people_.assign(people.begin(), people.end());
  std::sort(write.people_.begin(), write.people_.end());
  write.people_.erase(std::unique(write.people_.begin(), write.people_.end()), write.people_.end());
  auto mark = NewMark();
  if (!mark) return std::unexpected(Internal(mark.error()));
  write.mark_ = std::move(*mark);
  auto holder = store.holder();
  if (!holder) return std::unexpected(Internal(holder.error()));
  write.holder_ = std::move(*holder);
  write.ended_ = false;
  for (const std::uint32_t id : write.people_)
    if (auto marked = datastore::MarkWriting(store.db(), id, write.mark_, write.holder_); !marked)
      return std::unexpected(Internal(marked.error()));
  auto held = CredentialsHeld(write.people_, deadline);
  if (!held) return std::unexpected(held.error());
  write.before_ = std::move(*held);
  for (const std::uint32_t id : write.people_)
    if (auto noted = datastore::MarkUnsettled(store.db(), id, write.mark_, write.holder_, writer, &write.before_[id]);
        !noted)
      return std::unexpected(Internal(noted.error()));
  return write;
}

CredentialWrite::CredentialWrite(CredentialWrite&& other) noexcept
    : store_(other.store_),
      people_(std::move(other.people_)),
      mark_(std::move(other.mark_)),
      holder_(std::move(other.holder_)),
      before_(std::move(other.before_)),
      ended_(other.ended_),
      unsettled_(other.unsettled_) {
  other.ended_ = true;
}

CredentialWrite::~CredentialWrite() {
  if (ended_ || store_ == nullptr) return;
  // Nothing of it was stored: there is nothing to settle.
  if (!unsettled_)
    for (const std::uint32_t id : people_)
      if (auto settled = datastore::MarkSettled(store_->db(), id, {mark_}); !settled)
        config::log.Error("person ", id, " is read back at its next write for nothing: ", settled.error().text);
  for (const std::uint32_t id : people_)
    if (auto ended = datastore::EndWriting(store_->db(), id, mark_); !ended)
      config::log.Error("the mark of a credential write of person ", id,
                        " stays until the server's lease ends: ", ended.error().text);
}

datastore::Status CredentialWrite::EndIn(datastore::Executor& tx) {
  for (const std::uint32_t id : people_) {
    if (auto ended = datastore::EndWriting(tx, id, mark_); !ended) return ended;
    if (auto settled = datastore::MarkSettled(tx, id, {mark_}); !settled) return settled;
  }
  return {};
}

namespace {

// The notes of the person's credentials follow what the service holds (`held`): a note whose
// credential has gone goes too.
datastore::Status KeepNotes(datastore::Executor& db, std::uint32_t person, const datastore::CredentialSet& held) {
  for (const std::string_view kind :
       {datastore::kPasswordCredential, datastore::kTagCredential, datastore::kFingerprintCredential}) {
    std::set<std::string> keys;
    for (const auto& [k, key] : held)
      if (k == kind) keys.insert(key);
    if (auto kept = datastore::KeepNotesOf(db, person, kind, keys); !kept) return kept;
  }
  return {};
}

}  // namespace

datastore::Status KeepNotes(datastore::Executor& db, std::uint32_t person,
                            const Rurivuruz::model::Identification& stored) {
  return KeepNotes(db, person, CredentialKeys(stored));
}

grpc::Status KeepWritten(const server::Call& call, datastore::Store& store, const google::protobuf::Message* written,
                         std::uint32_t person, std::span<const std::uint32_t> people, bool ends_tokens,
                         CredentialWrite& write) {
  const HeldCredentials& before = write.before();
  // The service has stored the write: until this notes it, it is to be settled.
  write.KeepUnsettled();
  if (!call.caller) return server::Internal("no caller");
  std::vector<std::uint32_t> locked(people.begin(), people.end());
  std::sort(locked.begin(), locked.end());
  locked.erase(std::unique(locked.begin(), locked.end()), locked.end());
  // What the service holds now, read while this write is still the person's last at the service
  // (its later writes wait for it to end): the notes are made to follow it.
  auto after = CredentialsHeld(locked, call.deadline);
  if (!after) {
    // Stored, but nobody's until it is settled: the person is read back then.
    return after.error();
  }
  // Only what the write supplied anew is its caller's: a credential it carried back as the
  // service held it keeps its note, or stays without one.
  std::vector<Written> anew;
  if (written != nullptr) {
    for (Written& w : CollectWritten(*written, person)) {
      const std::pair<std::string, std::string> key{std::string(w.kind), w.key};
      const auto was = before.find(w.person);
      const auto now = after->find(w.person);
      if (now == after->end() || !now->second.contains(key)) continue;
      if (was != before.end() && was->second.contains(key)) continue;
      anew.push_back(std::move(w));
    }
  }
  // The people are held for this write alone, and for the undo of a refused one, so that no
  // remover in this process moves what the undo finds by position; those the call holds still
  // are its own already.
  std::vector<std::uint32_t> unheld;
  for (const std::uint32_t id : locked)
    if (!call.Holds(id)) unheld.push_back(id);
  std::optional<datastore::PersonHolds::Held> held;
  if (!unheld.empty()) {
    held = store.people().Hold(unheld, call.deadline, call.caller->user_id);
    // Past the deadline what was stored has no writer noted: it acts for nobody.
    if (!held) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy));
  }
  bool refused = false;
  // The notes go in one write that may run on another writer's thread: the people are held
  // here, around it, never inside.
  const grpc::Status s = datastore::WriteAnswered<grpc::Status>(
      store.db(),
      [&](datastore::Executor& tx, std::optional<datastore::Error>& race) -> grpc::Status {
        refused = false;
        auto from = [&](const datastore::Error& e) {
          if (datastore::Raced(e)) race = e;
          return Internal(e);
        };
        // Each person's row first, as every writer of its rights locks it: what follows reads what
        // the last of them committed (on SQLite the write transaction alone orders it).
        for (const std::uint32_t id : locked)
          if (auto l = datastore::LockUser(tx, id); !l) return from(l.error());
        std::map<std::uint32_t, std::string> stamps;  // each person's login, as the caller covers it now
        if (written != nullptr) {
          auto caller = CallerRights(tx, *call.caller);
          if (!caller) return from(caller.error());
          for (const std::uint32_t id : locked) {
            grpc::Status judged = CheckPerson(tx, *caller, id);
            if (judged.error_code() == grpc::StatusCode::PERMISSION_DENIED) {
              refused = true;
              return judged;
            }
            if (!judged.ok()) return judged;
            auto login = PersonRights(tx, id);
            if (!login) return from(login.error());
            stamps[id] = RightsStamp(*login);
          }
        }
        for (const std::uint32_t id : locked)
          if (auto kept = KeepNotes(tx, id, after->at(id)); !kept) return from(kept.error());
        for (const Written& w : anew)
          if (auto noted = datastore::NoteCredentialWriter(tx, w.person, w.kind, w.key, call.caller->user_id,
                                                           stamps.at(w.person));
              !noted)
            return from(noted.error());
        if (ends_tokens) {
          for (const std::uint32_t id : locked)
            if (grpc::Status e = EndTokens(tx, id); !e.ok()) return e;
        }
        if (auto ended = write.EndIn(tx); !ended) return from(ended.error());
        return grpc::Status::OK;
      },
      [](const datastore::Error& e) { return Internal(e); }, "cannot begin the credentials' notes",
      "cannot commit the credentials' notes");
  if (s.ok()) write.Ended();
  if (refused) {
    if (grpc::Status u = Unstore(call, CollectWritten(*written, person)); !u.ok()) return u;
  }
  return s;
}

}  // namespace api::accountrights

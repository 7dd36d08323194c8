#include "api/accountrights/keep_written.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "Rurivuruz/model/fingerprint.pb.h"
#include "Rurivuruz/model/identification.pb.h"
#include "Rurivuruz/model/password.pb.h"
#include "Rurivuruz/model/tag.pb.h"
#include "api/accountrights/accountrights.h"
#include "api/accountrights/end_tokens.h"
#include "api/accountrights/judge.h"
#include "api/accountrights/mark.h"
#include "api/accountrights/settle.h"
#include "datastore/clusterlock.h"
#include "datastore/credential.h"
#include "datastore/lease.h"
#include "datastore/personhold.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "pkg/config/logger.h"
#include "pkg/rurivuruz/conn.h"
#include "pkg/rurivuruz/credentials.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/status.h"

namespace api::accountrights {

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

result::Kept<CredentialWrite, grpc::Status> CredentialWrite::Prepare(server::Call& call, datastore::Store& store,
                                                                     std::span<const std::uint32_t> people,
                                                                     bool by_index, bool let_go,
                                                                     std::string_view moved) {
  for (const std::uint32_t person : people) {
    // What a write beside this one stored and has not noted yet would be taken for what a write
    // given up on left: the settling is left to a write with none beside it.
    if (store.people().Written(person)) continue;
    auto settled = Settle(store, call.deadline, person);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*settled && by_index) return std::unexpected(grpc::Status(grpc::StatusCode::ABORTED, std::string(moved)));
  }
  // The service stores at its own pace, and other writers of the people do not wait for it: the
  // caller is judged again when its store write holds them (KeepWritten). The writes of one
  // person still reach the service one at a time: what a write keeps of the stored ones, and a
  // removal by position, read what the one before it left.
  if (let_go && call.let_go && !call.let_go())
    return std::unexpected(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy)));
  // The writes of one person reach the service one at a time on every server of the store: one
  // that another server has at the service (its mark, which ends with it or with that server's
  // lease) goes first, within this call's deadline (this process's own have ended above).
  for (const std::uint32_t person : people) {
    auto quiet = AwaitMarkedWrites(store, person, call.deadline);
    if (!quiet) return std::unexpected(std::move(quiet.error()));
    if (!*quiet)
      return std::unexpected(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy)));
  }
  // The people are being written, as every process sees it, and what they hold before this write
  // is read: only what it supplies anew becomes its caller's.
  return Begin(store, people, call.deadline, call.caller ? std::optional(call.caller->user_id) : std::nullopt);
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
  for (;;) {
    // The marks are taken and the others' looked at under the people's rows, in one transaction:
    // of two writes through two servers that both passed the wait for marks (AwaitMarkedWrites),
    // the later one sees the earlier one's mark (through two nodes of a cluster, the turn's row
    // makes one of them run again), so that they reach the service one at a time, in the order
    // they marked. A removal another server began beside that wait goes first as well.
    std::optional<std::uint32_t> removed;
    bool written = false;
    auto marked = store.db().Write(
        [&](datastore::Executor& tx) -> datastore::Status {
          removed.reset();
          written = false;
          for (const std::uint32_t id : write.people_) {
            if (auto locked = datastore::LockUser(tx, id); !locked) return std::unexpected(std::move(locked.error()));
            if (tx.dialect() == datastore::Dialect::MySQL)
              if (auto turn = datastore::TouchTurn(tx, "write." + std::to_string(id)); !turn) return turn;
            if (auto m = datastore::MarkWriting(tx, id, write.mark_, write.holder_); !m) return m;
            auto being = datastore::BeingRemoved(tx, id, write.holder_);
            if (!being) return std::unexpected(std::move(being.error()));
            if (*being) removed = id;
            auto other = datastore::BeingWritten(tx, id, write.holder_, write.mark_);
            if (!other) return std::unexpected(std::move(other.error()));
            written = written || *other;
          }
          return {};
        },
        "cannot begin marking a person as being written", "cannot mark a person as being written");
    if (!marked) return std::unexpected(Internal(marked.error()));
    if (!removed && !written) break;
    for (const std::uint32_t id : write.people_)
      if (auto ended = datastore::EndWriting(store.db(), id, write.mark_); !ended)
        return std::unexpected(Internal(ended.error()));
    if (removed) {
      auto gone = datastore::AwaitLeased(
          [&]() -> datastore::Result<bool> {
            auto being = datastore::BeingRemoved(store.db(), *removed, write.holder_);
            if (!being) return std::unexpected(being.error());
            return !*being;
          },
          deadline);
      if (!gone) return std::unexpected(Internal(gone.error()));
      if (!*gone)
        return std::unexpected(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy)));
    }
    for (const std::uint32_t id : write.people_) {
      auto quiet = AwaitMarkedWrites(store, id, deadline);
      if (!quiet) return std::unexpected(quiet.error());
      if (!*quiet)
        return std::unexpected(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy)));
    }
  }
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
    held = store.people().Hold(unheld, call.deadline, call.caller->user_id, datastore::PersonHolds::Turn::kResumed);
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

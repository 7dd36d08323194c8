#include "api/accountrights/judge.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "Rurivuruz/model/credentials.pb.h"
#include "Rurivuruz/model/identification.pb.h"
#include "Rurivuruz/model/password.pb.h"
#include "Rurivuruz/model/tag.pb.h"
#include "Rurove/model/user.pb.h"
#include "api/accountrights/accountrights.h"
#include "api/accountrights/remove_stored.h"
#include "api/accountrights/settle.h"
#include "datastore/credential.h"
#include "datastore/lease.h"
#include "datastore/personhold.h"
#include "datastore/pin.h"
#include "datastore/store.h"
#include "pkg/config/logger.h"
#include "pkg/rurivuruz/conn.h"
#include "pkg/rurivuruz/credentials.h"
#include "pkg/server/status.h"

namespace api::accountrights {
namespace {

// Whether each noted credential acts for the person's login as it is now (CredentialActs), the
// login read once. A note that acts by its writer's rights now (kept from before stamps, or
// outgrown by a rise no write judged) is stamped with the login it was judged against, so that
// it goes on acting whatever becomes of its writer.
class Coverage {
 public:
  Coverage(datastore::Executor& db, std::uint32_t person) : db_(db), person_(person) {}

  datastore::Result<bool> Of(std::string_view kind, const std::string& key, const datastore::CredentialNote& note) {
    if (!now_) {
      auto login = PersonRights(db_, person_);
      if (!login) return std::unexpected(std::move(login.error()));
      now_ = std::move(*login);
    }
    auto acts = CredentialActs(db_, note, person_, *now_);
    if (!acts || !*acts || !*now_) return acts;
    const std::string stamp = RightsStamp(*now_);
    if (note.covered == stamp) return true;
    if (auto stamped = datastore::StampCredential(db_, person_, kind, key, stamp); !stamped)
      return std::unexpected(std::move(stamped.error()));
    return true;
  }

 private:
  datastore::Executor& db_;
  std::uint32_t person_;
  std::optional<std::optional<Rights>> now_;
};

// The note of a credential: under its key, or under the key of `legacy` (a note kept from
// before), which then moves to its key. Null when it has none.
template <class Credential>
datastore::Result<const datastore::CredentialNote*> NoteOf(datastore::Executor& db, std::uint32_t person,
                                                           std::string_view kind, const std::string& key,
                                                           const Credential& credential,
                                                           datastore::CredentialWriters& writers,
                                                           std::string (*legacy)(const Credential&)) {
  const auto noted = writers.find(std::pair{std::string(kind), key});
  if (noted != writers.end()) return &noted->second;
  if (legacy == nullptr) return nullptr;
  const auto old = writers.find(std::pair{std::string(kind), legacy(credential)});
  if (old == writers.end()) return nullptr;
  datastore::CredentialNote note = old->second;
  if (auto moved = datastore::NoteCredentialWriter(db, person, kind, key, note.writer, note.covered); !moved)
    return std::unexpected(std::move(moved.error()));
  if (auto forgot = datastore::ForgetCredentialWriter(db, person, kind, old->first.second); !forgot)
    return std::unexpected(std::move(forgot.error()));
  writers.erase(old);
  return &writers.emplace(std::pair{std::string(kind), key}, std::move(note)).first->second;
}

}  // namespace

rurivuruz::Judge EnrolmentJudge(datastore::Executor& db) {
  return [&db](const Rurove::model::User& person, bool pin, Rurivuruz::model::Credentials& sent) -> rurivuruz::Status {
    const std::string who = "user " + std::to_string(person.id()) + " \"" + person.code() + "\"";
    auto failed = [&](std::string_view cause) {
      return std::unexpected(
          rurivuruz::Error::Plain("cannot judge the credentials of " + who + ": " + std::string(cause)));
    };
    auto writers = datastore::GetCredentialWriters(db, person.id());
    if (!writers) return failed(writers.error().text);
    Coverage covers(db, person.id());
    // Keeps of `entries` what acts, in order; the key of each is `key_of` of it, and `legacy`
    // the key of its note before keys were what they are.
    auto judge = [&](std::string_view kind, auto& entries, const auto& key_of, auto legacy) -> datastore::Status {
      int kept = 0;
      for (int i = 0; i < entries.size(); ++i) {
        auto key = key_of(entries.Get(i));
        if (!key) return std::unexpected(std::move(key.error()));
        auto noted = NoteOf(db, person.id(), kind, *key, entries.Get(i), *writers, legacy);
        if (!noted) return std::unexpected(std::move(noted.error()));
        bool acts = false;
        if (*noted != nullptr) {
          auto covered = covers.Of(kind, *key, **noted);
          if (!covered) return std::unexpected(std::move(covered.error()));
          acts = *covered;
        }
        if (acts) {
          if (kept != i) entries.SwapElements(kept, i);
          ++kept;
          continue;
        }
        config::log.Warn(
            "not sent to the terminal: a ", kind, " of ", who,
            *noted == nullptr ? ", for which no writer is noted" : ", whose writer does not cover the person");
      }
      entries.DeleteSubrange(kept, entries.size() - kept);
      return {};
    };
    auto keyed = [](const auto& credential) -> datastore::Result<std::string> {
      return rurivuruz::CredentialKey(credential);
    };
    using Tag = Rurivuruz::model::Tag;
    using Password = Rurivuruz::model::Password;
    datastore::Status judged = pin ? judge(
                                         datastore::kPinCredential, *sent.mutable_tags(),
                                         [&](const Tag& t) { return datastore::PinKey(person.id(), t.number()); },
                                         static_cast<std::string (*)(const Tag&)>(nullptr))
                                   : judge(datastore::kTagCredential, *sent.mutable_tags(), keyed,
                                           static_cast<std::string (*)(const Tag&)>(nullptr));
    if (judged)
      judged = judge(datastore::kFingerprintCredential, *sent.mutable_fingerprints(), keyed,
                     &rurivuruz::LegacyFingerprintKey);
    if (judged)
      judged = judge(datastore::kPasswordCredential, *sent.mutable_passwords(), keyed,
                     static_cast<std::string (*)(const Password&)>(nullptr));
    if (!judged) return failed(judged.error().text);
    return {};
  };
}

result::Kept<bool, grpc::Status> AwaitCredentialWrites(datastore::Store& store, std::uint32_t person,
                                                       std::optional<std::chrono::system_clock::time_point> deadline) {
  if (!store.people().AwaitWritten(person, deadline)) return false;
  return AwaitMarkedWrites(store, person, deadline);
}

result::Kept<bool, grpc::Status> AwaitMarkedWrites(datastore::Store& store, std::uint32_t person,
                                                   std::optional<std::chrono::system_clock::time_point> deadline) {
  auto holder = store.holder();
  if (!holder) return std::unexpected(Internal(holder.error()));
  // Another process's write ends unseen from here: looked at again at the one interval of such
  // waits (datastore::AwaitLeased), never past the caller's deadline.
  auto quiet = datastore::AwaitNotWritten(store.db(), person, *holder, deadline);
  if (!quiet) return std::unexpected(Internal(quiet.error()));
  return *quiet;
}

result::Kept<Covered, grpc::Status> PasswordsCovered(datastore::Store& store, std::uint32_t person,
                                                     std::optional<std::chrono::system_clock::time_point> deadline,
                                                     std::span<const Rurivuruz::model::Password> passwords) {
  datastore::Executor& db = store.db();
  // The keys of the passwords whose writer does not cover the login, and how many do.
  struct Judged {
    std::set<std::string> uncovered;
    std::size_t kept = 0;
    datastore::CredentialWriters writers;  // the notes judged
  };
  auto judge = [&]() -> std::expected<Judged, grpc::Status> {
    auto writers = datastore::GetCredentialWriters(db, person);
    if (!writers) return std::unexpected(Internal(writers.error()));
    // The first password of the installation's first administrator is set by the operator at
    // the service itself (scripts/run), where nothing is noted: until a password of the login's
    // user name is noted, what it holds under that name is the operator's. Only a writer who
    // holds every right may write that person's credentials, and such a writer covers it.
    const bool operators =
        person == kSeededAdministrator && std::none_of(passwords.begin(), passwords.end(), [&](const auto& p) {
          return writers->contains(std::pair{std::string(datastore::kPasswordCredential), rurivuruz::CredentialKey(p)});
        });
    // A password noted by its user name alone, as stores kept them before passwords were told
    // apart by content, takes that writer under its content key: the writer is still judged, and
    // an upgraded installation's logins keep working. The name's note then goes, so that no
    // password stored later under that name can take it.
    std::set<std::string> by_name;
    for (const Rurivuruz::model::Password& p : passwords) {
      const auto legacy = writers->find(std::pair{std::string(datastore::kPasswordCredential), rurivuruz::NameKey(p)});
      if (legacy == writers->end()) continue;
      const std::string key = rurivuruz::CredentialKey(p);
      by_name.insert(legacy->first.second);
      if (writers->contains(std::pair{std::string(datastore::kPasswordCredential), key})) continue;
      if (auto noted = datastore::NoteCredentialWriter(db, person, datastore::kPasswordCredential, key,
                                                       legacy->second.writer, legacy->second.covered);
          !noted)
        return std::unexpected(Internal(noted.error()));
      writers->emplace(std::pair{std::string(datastore::kPasswordCredential), key}, legacy->second);
    }
    for (const std::string& name : by_name)
      if (auto forgot = datastore::ForgetCredentialWriter(db, person, datastore::kPasswordCredential, name); !forgot)
        return std::unexpected(Internal(forgot.error()));
    Coverage covers(db, person);
    Judged out;
    for (const Rurivuruz::model::Password& p : passwords) {
      const std::string key = rurivuruz::CredentialKey(p);
      const auto it = writers->find(std::pair{std::string(datastore::kPasswordCredential), key});
      bool covered = operators;
      if (it != writers->end()) {
        auto judged = covers.Of(datastore::kPasswordCredential, key, it->second);
        if (!judged) return std::unexpected(Internal(judged.error()));
        covered = *judged;
      }
      if (covered)
        ++out.kept;
      else
        out.uncovered.insert(key);
    }
    out.writers = std::move(*writers);
    return out;
  };
  auto judged = judge();
  if (!judged) return std::unexpected(judged.error());
  if (!judged->uncovered.empty()) {
    // A write of the person in this process stores at the service first and notes its writer
    // after, holding the person only for that: the writes that were storing when the service
    // answered are waited for, and the notes read again, so that nothing they stored is taken
    // for a password without a writer.
    // A write of another process marks the person in the store while it is at the service: the
    // login waits for it too, and is judged after it.
    const std::uint32_t one[] = {person};
    auto quiet = AwaitCredentialWrites(store, person, deadline);
    if (!quiet) return std::unexpected(quiet.error());
    std::optional<datastore::PersonHolds::Held> held;
    // Its removal reads and removes by position: a write of this process still at the service
    // ends first.
    if (*quiet) held = store.people().Hold(one, deadline, 0, datastore::PersonHolds::Turn::kWhole);
    if (!held)
      return std::unexpected(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy)));
    // A write given up on (its server may have died) is settled as its server would have: what
    // its writer supplied and still covers is noted, and acts, before anything is judged unnoted.
    if (auto settled = Settle(store, deadline, person); !settled) return std::unexpected(settled.error());
    judged = judge();
    if (!judged) return std::unexpected(judged.error());
    if (!judged->uncovered.empty()) {
      // What may not act goes from the service, as the person holds it under the store's lock of
      // its row: a password noted since the judgement, or one a write beside it stores, stays for
      // the next judgement.
      auto holder = store.holder();
      if (!holder) return std::unexpected(Internal(holder.error()));
      grpc::Status removed = RemoveStored(
          db, person, deadline, *holder,
          [&](std::string_view kind, const std::string& key, const datastore::CredentialNote* note,
              bool written) -> datastore::Result<bool> {
            if (kind != datastore::kPasswordCredential || !judged->uncovered.contains(key)) return false;
            const auto was = judged->writers.find(std::pair{std::string(kind), key});
            if (note == nullptr) return !written && was == judged->writers.end();
            return was != judged->writers.end() && was->second.writer == note->writer &&
                   was->second.covered == note->covered;
          },
          "cannot remove a password whose writer does not cover its login: ");
      if (!removed.ok()) return std::unexpected(removed);
    }
  }
  if (judged->kept == 0) return Covered::kNone;
  return judged->uncovered.empty() ? Covered::kAll : Covered::kSome;
}

}  // namespace api::accountrights

#include "api/accountrights/judge.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "Rurivuruz/model/credentials.pb.h"
#include "Rurivuruz/model/identification.pb.h"
#include "Rurivuruz/model/password.pb.h"
#include "Rurivuruz/model/tag.pb.h"
#include "Rurove/model/user.pb.h"
#include "api/accountrights/accountrights.h"
#include "api/accountrights/rise.h"
#include "datastore/credential.h"
#include "datastore/personhold.h"
#include "datastore/pin.h"
#include "datastore/store.h"
#include "pkg/config/logger.h"
#include "pkg/rurivuruz/conn.h"
#include "pkg/rurivuruz/credentials.h"
#include "pkg/server/status.h"

namespace api::accountrights {
namespace {

// Whether what each writer noted acts for the person now (WriterCovers), each writer judged once.
class Coverage {
 public:
  Coverage(datastore::Executor& db, std::uint32_t person) : db_(db), person_(person) {}

  datastore::Result<bool> Of(std::uint32_t writer) {
    if (const auto known = known_.find(writer); known != known_.end()) return known->second;
    auto covered = WriterCovers(db_, writer, person_);
    if (!covered) return std::unexpected(std::move(covered.error()));
    return known_[writer] = *covered;
  }

 private:
  datastore::Executor& db_;
  std::uint32_t person_;
  std::map<std::uint32_t, bool> known_;
};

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
    // Keeps of `entries` what acts, in order; the key of each is `key_of` of it.
    auto judge = [&](std::string_view kind, auto& entries, const auto& key_of) -> datastore::Status {
      int kept = 0;
      for (int i = 0; i < entries.size(); ++i) {
        auto key = key_of(entries.Get(i));
        if (!key) return std::unexpected(std::move(key.error()));
        const auto noted = writers->find(std::pair{std::string(kind), *key});
        bool acts = false;
        if (noted != writers->end()) {
          auto covered = covers.Of(noted->second);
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
            noted == writers->end() ? ", for which no writer is noted" : ", whose writer does not cover the person");
      }
      entries.DeleteSubrange(kept, entries.size() - kept);
      return {};
    };
    auto keyed = [](const auto& credential) -> datastore::Result<std::string> {
      return rurivuruz::CredentialKey(credential);
    };
    datastore::Status judged =
        pin ? judge(datastore::kPinCredential, *sent.mutable_tags(),
                    [&](const Rurivuruz::model::Tag& t) { return datastore::PinKey(person.id(), t.number()); })
            : judge(datastore::kTagCredential, *sent.mutable_tags(), keyed);
    if (judged) judged = judge(datastore::kFingerprintCredential, *sent.mutable_fingerprints(), keyed);
    if (judged) judged = judge(datastore::kPasswordCredential, *sent.mutable_passwords(), keyed);
    if (!judged) return failed(judged.error().text);
    return {};
  };
}

std::expected<Covered, grpc::Status> PasswordsCovered(datastore::Store& store, std::uint32_t person,
                                                      std::optional<std::chrono::system_clock::time_point> deadline,
                                                      std::span<const Rurivuruz::model::Password> passwords) {
  datastore::Executor& db = store.db();
  // The keys of the passwords whose writer does not cover the login, and how many do.
  struct Judged {
    std::set<std::string> uncovered;
    std::size_t kept = 0;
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
      if (auto noted = datastore::NoteCredentialWriter(db, person, datastore::kPasswordCredential, key, legacy->second);
          !noted)
        return std::unexpected(Internal(noted.error()));
      writers->emplace(std::pair{std::string(datastore::kPasswordCredential), key}, legacy->second);
      by_name.insert(legacy->first.second);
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
        auto judged = covers.Of(it->second);
        if (!judged) return std::unexpected(Internal(judged.error()));
        covered = *judged;
      }
      if (covered)
        ++out.kept;
      else
        out.uncovered.insert(key);
    }
    return out;
  };
  auto judged = judge();
  if (!judged) return std::unexpected(judged.error());
  if (!judged->uncovered.empty()) {
    // A write of the person in this process stores at the service first and notes its writer
    // after, holding the person only for that: the writes that were storing when the service
    // answered are waited for, and the notes read again, so that nothing they stored is taken
    // for a password without a writer.
    const std::uint32_t one[] = {person};
    const bool quiet = store.people().AwaitWritten(person, deadline);
    std::optional<datastore::PersonHolds::Held> held;
    if (quiet) held = store.people().Hold(one, deadline);
    if (!held)
      return std::unexpected(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy)));
    judged = judge();
    if (!judged) return std::unexpected(judged.error());
    if (!judged->uncovered.empty()) {
      // What may not act goes from the service, read again so that nothing is removed by a
      // position it no longer has.
      auto stored = rurivuruz::GetIdentification(std::to_string(person), deadline);
      if (!stored) return std::unexpected(server::Internal(stored.error().text()));
      if (*stored) {
        grpc::Status removed = RemoveStored(
            db, person, deadline, **stored,
            [&](std::string_view kind, const std::string& key) -> datastore::Result<bool> {
              return kind == datastore::kPasswordCredential && judged->uncovered.contains(key);
            },
            "cannot remove a password whose writer does not cover its login: ");
        if (!removed.ok()) return std::unexpected(removed);
      }
    }
  }
  if (judged->kept == 0) return Covered::kNone;
  return judged->uncovered.empty() ? Covered::kAll : Covered::kSome;
}

}  // namespace api::accountrights

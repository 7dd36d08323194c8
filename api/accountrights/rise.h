// What a rise of a login's rights clears (the credentials its writers could not have given it,
// the tokens it issued before) and what a write of a person's credentials notes (their writer),
// so that a credential logs in only with rights its writer held.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "api/accountrights/accountrights.h"
#include "datastore/credential.h"
#include "datastore/executor.h"
#include "internal/pkg/result/result.h"

namespace Rurivuruz::model {
class Identification;
}
namespace server {
struct Call;
}
namespace datastore {
class Store;
}
namespace google::protobuf {
class Message;
}

namespace api::accountrights {

// Every token the person's login issued until now stops acting for its account
// (datastore::EndTokensAt): after what it logs in with changed, before its account goes, or
// when it gains rights. Tokens carry whole seconds: when the login issued one within this very
// second, the change takes effect with the next, and a login after it waits for that second
// (the login, not the change, waits). OK for a person without an account; INTERNAL with the
// store's text.
[[nodiscard]] grpc::Status EndTokens(datastore::Executor& db, std::uint32_t person);

// Before the transaction of a write that makes the person's account, or gives its login the
// rights `after` (AccountRises, GroupsRise), holding the person: a credential logs in only with
// rights its writer held, so each credential of the person at the biometric service whose writer
// (datastore::GetCredentialWriters) has no login that holds `after`, or that has no writer noted,
// is removed there (what the operator's jobs stored, datastore::kOperatorWriter, stays), within
// the call's deadline, and the call notes it; whoever holds the new rights then sets the
// password. What the caller and others who hold the rights stored stays, and so does what has
// no writer noted while a write beside this one stores at the service (the call's
// model::ContextKey::kPersonHolds, datastore::PersonHolds::Written): that write judges its own
// at its store write, and until then it acts for nobody. The note of a PIN
// (datastore/pin.h) whose writer has no such login goes too: the PIN stops acting at the
// terminals (EnrolmentJudge). INTERNAL with the failure's text, and the write is not to be made.
[[nodiscard]] grpc::Status ClearCredentials(server::Call& call, datastore::Executor& db, std::uint32_t person,
                                            const Rights& after);

// Inside the transaction of such a write: the credentials removed as ClearCredentials does,
// unless this call did so before the transaction (the state it judged then was changed by none
// who holds the person) and no credential has been noted since by a writer without the new
// rights (one in another process: KeepWritten), and its earlier tokens end (EndTokens).
// INTERNAL with the failure's text when either fails, and the write is not to be made.
[[nodiscard]] grpc::Status ClearLogin(server::Call& call, datastore::Executor& db, std::uint32_t person,
                                      const Rights& after);

// How long the biometric service may still go on with a write its caller stopped waiting for (a
// list of passwords is hashed at the service's own pace), whatever became of the server.
inline constexpr std::chrono::minutes kLateWriteBound{10};

// Holding the person, before a write of its credentials, at a login that finds a password no
// writer is noted for, once a forward the server gave up on has ended at the service, and at a
// server's start for those whose server died: the writes of the person given up on
// (datastore::UnsettledWrites) are settled as their server would have once the service ended
// them. What the person holds at the service now and held before such a write is as it was; what
// it holds anew acts for that write's writer (noted with the login's rights now) while the writer
// covers the person (WriterCovers); what is left without a writer is removed. Nothing is settled
// while a write of the person is at the service in any process (datastore::BeingWritten). A write
// whose server died within kLateWriteBound stays to be settled again, as the service may still
// land it. Answers whether anything was removed (the positions of what stays may have changed).
// INTERNAL with the failure's text, and the write is not to be made.
result::Kept<bool, grpc::Status> Settle(datastore::Store& store,
                                        std::optional<std::chrono::system_clock::time_point> deadline,
                                        std::uint32_t person);

// Settles the person to the end in steps (Settle), each holding the person within a bound of its
// own (rurivuruz::kCallDeadline), so that no step holds it longer than a request would: another
// step follows one stopped by its bound, for as long as kLateWriteBound, and writers of the
// person take their turns between them. What fails otherwise is logged, and left to the next
// write or login of the person.
void SettleInSteps(datastore::Store& store, std::uint32_t person);

// At a server's start: settles every person whose write given up on was left by a server whose
// lease has ended (SettleInSteps).
void SettleLeft(datastore::Store& store);

// What the biometric service holds of each person's credentials, by (kind, key)
// (rurivuruz::CredentialKey).
using HeldCredentials = std::map<std::uint32_t, datastore::CredentialSet>;

// The keys of every credential of `stored` (rurivuruz::CredentialKey).
datastore::CredentialSet OwnKeys(const Rurivuruz::model::Identification& stored);
// Those, and the keys a note of each was kept under before (rurivuruz::NameKey,
// rurivuruz::LegacyFingerprintKey).
datastore::CredentialSet CredentialKeys(const Rurivuruz::model::Identification& stored);

// What the service holds of each of `people` now, read within `deadline`. INTERNAL
// (DEADLINE_EXCEEDED past the deadline) with the failure's text.
result::Kept<HeldCredentials, grpc::Status> CredentialsHeld(
    std::span<const std::uint32_t> people, std::optional<std::chrono::system_clock::time_point> deadline);

// A write of people's credentials at the biometric service by `writer` (its caller's account),
// from just before it forwards until its store write has noted its writer (KeepWritten). It
// begins by marking the people as being written in the store, where every process sees it
// (datastore::MarkWriting, under the server's lease: the mark ends with the server), by reading
// what the service holds of them (`before`), so that only what the write supplies anew becomes
// its caller's, and by noting the people as unsettled by it (datastore::MarkUnsettled, with the
// writer and `before`), so that whichever server sees them next settles them (Settle) if this
// server dies before its store write. The mark and the note go in KeepWritten's transaction;
// when this goes without one, the mark goes, and the note too unless the write may have been
// stored (KeepUnsettled).
class CredentialWrite {
 public:
  static result::Kept<CredentialWrite, grpc::Status> Begin(
      datastore::Store& store, std::span<const std::uint32_t> people,
      std::optional<std::chrono::system_clock::time_point> deadline, std::optional<std::uint32_t> writer);
  CredentialWrite(CredentialWrite&& other) noexcept;
  CredentialWrite& operator=(CredentialWrite&&) = delete;
  CredentialWrite(const CredentialWrite&) = delete;
  ~CredentialWrite();

  const HeldCredentials& before() const { return before_; }
  // The write may have been stored all the same though it failed (or it goes on at the service):
  // its note of the people as unsettled stays, for whoever settles them (Settle).
  void KeepUnsettled() { unsettled_ = true; }
  // Ends the marks and the notes inside `tx`; once it commits, Ended.
  datastore::Status EndIn(datastore::Executor& tx);
  void Ended() { ended_ = true; }

 private:
  CredentialWrite() = default;
  datastore::Store* store_ = nullptr;
  std::vector<std::uint32_t> people_;
  std::string mark_;
  std::string holder_;
  HeldCredentials before_;
  bool ended_ = true;
  bool unsettled_ = false;
};

// The notes of the person's credentials follow what the service holds (`stored`, the person's
// identification as the service answered it): a note whose credential has gone goes too, one
// kept under a credential's older key stays while the credential does.
datastore::Status KeepNotes(datastore::Executor& db, std::uint32_t person,
                            const Rurivuruz::model::Identification& stored);

// Notes the caller as the writer of every credential (password, tag, fingerprint) inside
// `written` (as the biometric service answered what it stored: a password's key needs its
// digest) at any depth, each of the person whose identification holds it or else of `person`,
// in place of any earlier note of the same credential (datastore::NoteCredentialWriter): for a
// write that supplies all it holds, as the operator's import does.
datastore::Status NoteWriters(datastore::Executor& db, const google::protobuf::Message& written, std::uint32_t person,
                              std::uint32_t writer);

// After the biometric service stored (or removed) a write of the caller to the people `people`:
// `written` (null for a removal) holds what it stored, each credential of the person whose
// identification holds it or else of `person`; `before` is what the service held of them when
// the write began (CredentialWrite). The people's credentials are read back, and the notes made
// to follow them: a note whose credential has gone goes, and the caller is noted, with the
// login's rights it covers now (RightsStamp), as the writer of each credential of `written`
// that the service holds now and did not hold before; what the write carried back keeps its
// note or stays without one. Holding the people that the call does not hold still
// (datastore::PersonHolds; DEADLINE_EXCEEDED datastore::kPersonBusy past the call's deadline,
// and what was stored acts for nobody), one write transaction locks each person
// (datastore::LockUser), judges the caller against each person's login again (CheckPerson),
// notes and, for `ends_tokens`, ends the people's earlier tokens (EndTokens). The forward ran
// unheld: a rise or demotion of a person since the reach stage judged it meets this judgement,
// and what was stored is removed again at the service with PERMISSION_DENIED "permission
// denied". A read-back that fails leaves the people unsettled (CredentialWrite::KeepUnsettled): what
// was stored acts for nobody until they are settled (Settle).
//
// The person hold orders writers inside one process only. A rise in another process on the same
// store meets this write in the store's own order: when the rise commits first, this transaction
// sees the new rights, what was stored is removed again at the service and the answer is
// PERMISSION_DENIED "permission denied"; when this one commits first, the rise's transaction
// sees the note and removes the credential (ClearLogin).
[[nodiscard]] grpc::Status KeepWritten(const server::Call& call, datastore::Store& store,
                                       const google::protobuf::Message* written, std::uint32_t person,
                                       std::span<const std::uint32_t> people, bool ends_tokens, CredentialWrite& write);

// Whether a remover takes a credential of the person as the service holds it now: its kind, its
// key (rurivuruz::CredentialKey), its note now (null: none), and whether a write of the person
// is at the service in any process (datastore::BeingWritten).
using Drop = std::function<datastore::Result<bool>(std::string_view kind, const std::string& key,
                                                   const datastore::CredentialNote* note, bool written)>;

// Removes at the service each credential of the person for which `drop` holds, and forgets its
// note. Holding the person in the store (its row, datastore::LockUser, in a transaction of its
// own when `db` is a MariaDB pool, else in `db`'s; on an SQLite pool, whose transaction would hold
// the whole file, a row of the removal's own under the server's lease `holder`,
// datastore::TakeRemoval, waited for within `deadline`), it reads what the service holds and removes each kind
// from its last entry down, so that every position it uses is the one it judged, whichever
// process removes beside it; one already removed is no failure. INTERNAL with `failure` and the
// failure's text.
[[nodiscard]] grpc::Status RemoveStored(datastore::Executor& db, std::uint32_t person,
                                        std::optional<std::chrono::system_clock::time_point> deadline,
                                        std::string_view holder, const Drop& drop, std::string_view failure);

}  // namespace api::accountrights

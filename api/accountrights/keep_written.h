// What a write of a person's credentials at the biometric service notes in the store: its
// writer, of what it supplied anew, so that a credential logs in only with rights its writer
// held; and the mark and the note by which every process knows of it while it is under way.
//
// A credential write goes in this order (CredentialWrite::Prepare runs steps 1 to 4, the caller
// forwards, and KeepWritten ends it):
//   1. Settle: a write given up on before is read back and settled first, unless a write of this
//      process beside it stores still (datastore::PersonHolds::Written).
//   2. Let go: the call loosens its hold on the people, so that their other writers need not wait
//      for the service (server::Call::let_go), the earlier writes of this process ending first.
//   3. AwaitMarkedWrites: the writes other servers have at the service for the people end first.
//   4. CredentialWrite::Begin: the people marked as being written, in one transaction with a look
//      at the others' marks (a removal of their credentials another server began meanwhile, or a
//      write of another server that marked first, goes first: the marks give way until it has
//      ended), what they hold read.
//   5. The forward to the service (a write the caller stops waiting for keeps the people's turn
//      until the service ends it, KeepUnsettled).
//   6. KeepWritten: the writer noted, judged again under the people's hold, the mark ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "api/accountrights/credentials_held.h"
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
  // Steps 1 to 4 above for the call's write of `people`: the write whose forward may go, or the
  // status to answer, with nothing at the service. `by_index`: the request names a credential by
  // its position, which a settle may have moved (ABORTED with `moved`); `let_go`: the call
  // loosens its hold on the people while the service stores.
  static result::Kept<CredentialWrite, grpc::Status> Prepare(server::Call& call, datastore::Store& store,
                                                             std::span<const std::uint32_t> people, bool by_index,
                                                             bool let_go, std::string_view moved);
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
// unheld: a rise or demotion of a person since the named stage judged it meets this judgement,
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

}  // namespace api::accountrights

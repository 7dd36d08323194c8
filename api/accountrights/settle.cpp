#include "api/accountrights/settle.h"

#include <string>
#include <string_view>
#include <vector>

#include "Rurivuruz/model/identification.pb.h"
#include "api/accountrights/accountrights.h"
#include "api/accountrights/credentials_held.h"
#include "api/accountrights/remove_stored.h"
#include "datastore/credential.h"
#include "datastore/personhold.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "pkg/config/logger.h"
#include "pkg/rurivuruz/conn.h"
#include "pkg/rurivuruz/credentials.h"
#include "pkg/server/status.h"

namespace api::accountrights {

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

}  // namespace api::accountrights

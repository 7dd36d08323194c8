// What a rise of a login's rights clears: the credentials its writers could not have given it,
// and the tokens it issued before, so that a credential logs in only with rights its writer held.
#pragma once

#include <cstdint>

#include <grpcpp/support/status.h>

#include "api/accountrights/accountrights.h"
#include "datastore/executor.h"

namespace server {
struct Call;
}

namespace api::accountrights {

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

}  // namespace api::accountrights

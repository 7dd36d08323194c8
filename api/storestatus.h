// The answer of a call that the database failed (datastore::Fault), in the status a client acts
// on: a database that cannot serve now UNAVAILABLE (another server, or a later try, may serve),
// one that did not answer within the call's deadline DEADLINE_EXCEEDED, saying when a write may
// have been stored and when it was not.
//
//   if (!row) return api::StoreStatus(row.error());   // INTERNAL with its text for any other
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "datastore/error.h"
#include "model/context.h"

namespace datastore {
class Store;
}

namespace api {

// The status of a call that met `error`: for a failure of the database the status its kind
// says, with `answered` (what the call would answer: the error's text by default) when it
// already says what happened, else that text after the cause; INTERNAL with `answered` for any
// other error. `detailed` false: the cause's headline only, for a caller the server has not
// resolved (the details may name the database's address). A conflict that lasted is answered
// without the database's text.
[[nodiscard]] grpc::Status StoreStatus(const datastore::Error& error, std::string_view answered, bool detailed);
[[nodiscard]] grpc::Status StoreStatus(const datastore::Error& error);

// For Dispatcher::Options::explain: a failure of the server's own answered by a call under which
// the database failed (datastore::Faults::OfCall) is answered as that failure.
void ExplainStoreFailure(grpc::Status& answer, bool caller_known);

// Notes in `values` the holder that the call's work in progress names (the store's lease, taken
// on first use). A store that cannot give one answers its status: a call goes no further than
// take work in progress that names nobody, which no reader could tell from a dead server's.
[[nodiscard]] grpc::Status NoteLeaseHolder(datastore::Store& store, model::Context& values);

}  // namespace api

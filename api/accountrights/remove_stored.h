// The removal of a person's credentials at the biometric service, each judged as the service
// holds it at the moment it goes, whichever process removes beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "datastore/credential.h"
#include "datastore/executor.h"

namespace api::accountrights {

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

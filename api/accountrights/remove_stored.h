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
// is at the service in any process (datastore::BeingWritten; also for a credential that was not
// there at the removal's first read: a write put it there meanwhile).
using Drop = std::function<datastore::Result<bool>(std::string_view kind, const std::string& key,
                                                   const datastore::CredentialNote* note, bool written)>;

// Run, when set, after each removal at the service and before the next read of what it holds:
// the seam through which a test lands writes beside a removal. Set and cleared while no removal
// runs; unset in the program.
inline std::function<void(std::uint32_t person)> after_each_removal;

// Removes at the service each credential of the person for which `drop` holds, and forgets its
// note. Inside a transaction of `db`, that transaction holds the person (its row,
// datastore::LockUser; on SQLite, the file). On a pool, the removal first takes its turn among
// the person's removers in every process (datastore::TakeRemoval under the server's lease
// `holder`) and then among the person's writes (datastore::MarkWriting, once the writes other
// servers have at the service for the person have ended), within `deadline`: DEADLINE_EXCEEDED
// datastore::kPersonBusy past it; on MariaDB it also holds the person's row in a transaction of
// its own. It then reads what the service holds and removes each kind from its last entry down,
// so that every position it uses is the one it judged; one already removed is no failure.
// INTERNAL with `failure` and the failure's text.
[[nodiscard]] grpc::Status RemoveStored(datastore::Executor& db, std::uint32_t person,
                                        std::optional<std::chrono::system_clock::time_point> deadline,
                                        std::string_view holder, const Drop& drop, std::string_view failure);

}  // namespace api::accountrights

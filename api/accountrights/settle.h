// The settling of the credential writes a server gave up on: what such a write stored at the
// biometric service becomes its writer's, as the write's own store write would have made it, or
// goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <grpcpp/support/status.h>

#include "internal/pkg/result/result.h"

namespace datastore {
class Store;
}

namespace api::accountrights {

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

}  // namespace api::accountrights

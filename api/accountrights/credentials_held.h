// What the biometric service holds of people's credentials, each by its key: the state a
// credential write judges its own against, and its notes follow.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include <grpcpp/support/status.h>

#include "datastore/credential.h"
#include "internal/pkg/result/result.h"

namespace Rurivuruz::model {
class Identification;
}

namespace api::accountrights {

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

}  // namespace api::accountrights

// The writer of a person's PIN. The terminal enrolment sends the person's `comments` as its PIN
// when the biometric service holds no credentials for it, so the PIN is a credential like the
// others: noted with its writer (datastore/credential.h) under a digest of its text, and acting
// only while that writer covers the person.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datastore/executor.h"

namespace datastore {

// The kind of a PIN's note.
inline constexpr std::string_view kPinCredential = "pin";

// The key of the note of `pin` for the person: a digest of both, so that no note holds a PIN.
Result<std::string> PinKey(std::uint32_t person, std::string_view pin);

// The person's PIN became `pin` (empty: none), written by the account `writer`: every earlier
// PIN note of the person goes and, for a PIN, this one is noted. For a change only: a write that
// keeps the PIN keeps its writer. The person must be stored.
Status NotePinWriter(Executor& db, std::uint32_t person, std::string_view pin, std::uint32_t writer);

}  // namespace datastore

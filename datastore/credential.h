// Who stored each credential of a person through the API: a password by its user name, a card
// by its kind and number, a fingerprint by its finger, each with the account of its writer. A
// credential logs in only with rights its writer holds: when a login's rights rise, what a writer
// without the new rights stored goes (api::accountrights), and so does what has no writer here
// (stored before writers were kept, or by a job).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "datastore/db.h"

namespace datastore {

// The kinds of credential.
inline constexpr std::string_view kPasswordCredential = "password";
inline constexpr std::string_view kTagCredential = "tag";
inline constexpr std::string_view kFingerprintCredential = "fingerprint";

// (kind, credential) -> writer.
using CredentialWriters = std::map<std::pair<std::string, std::string>, std::uint32_t, std::less<>>;

// The credential `key` of that kind of the person was stored by the account `writer`: it
// replaces an earlier writer of the same credential. The person must be stored.
Status NoteCredentialWriter(Executor& db, std::uint32_t person, std::string_view kind, std::string_view key,
                            std::uint32_t writer);

// Every writer noted for the person's credentials.
Result<CredentialWriters> GetCredentialWriters(Executor& db, std::uint32_t person);

// The credential has gone; so does its writer.
Status ForgetCredentialWriter(Executor& db, std::uint32_t person, std::string_view kind, std::string_view key);

}  // namespace datastore

// Who stored each credential of a person through the API: a password by its user name, a card
// by its kind and number, a fingerprint by its finger, each with the account of its writer. A
// credential logs in only with rights its writer holds: when a login's rights rise, what a writer
// without the new rights stored goes (api::accountrights), and so does what has no writer here
// (stored before writers were kept).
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

// The writer of what the site's jobs and command line store (an import of identifications): they
// act with the operator's full rights, so a rise keeps it. No account has this id.
inline constexpr std::uint32_t kOperatorWriter = 0;

// (kind, credential) -> writer.
using CredentialWriters = std::map<std::pair<std::string, std::string>, std::uint32_t, std::less<>>;

// The credential `key` of that kind of the person was stored by the account `writer`: it
// replaces an earlier writer of the same credential. The person must be stored.
Status NoteCredentialWriter(Executor& db, std::uint32_t person, std::string_view kind, std::string_view key,
                            std::uint32_t writer);

// Every writer noted for the person's credentials. `latest` inside a transaction: what was
// committed last, also on MariaDB, where a plain read sees the transaction's first snapshot (the
// rows are locked until it ends).
Result<CredentialWriters> GetCredentialWriters(Executor& db, std::uint32_t person, bool latest = false);

// The credential has gone; so does its writer.
Status ForgetCredentialWriter(Executor& db, std::uint32_t person, std::string_view kind, std::string_view key);

}  // namespace datastore
